#pragma once
// Names and paths that extensions may use.
#include <string>
#include <string_view>

namespace ombrel_desktop::extensions {

// Extension, package, publisher, command, provider and layout ids: 1 to 80
// bytes of lower-case ASCII letters, digits, "-" and ".", starting with a
// letter or digit.
bool valid_id(std::string_view text);

namespace package {

// A path inside a package: at most 255 bytes, "/"-separated components that
// are neither empty, "." nor "..", made only of ASCII letters, digits,
// space, "-", "." and "_".
bool safe_path(std::string_view text);

// `text` without one leading "./".
std::string_view without_dot_slash(std::string_view text);

// ASCII lower case of `text`.
std::string ascii_lower(std::string_view text);

}  // namespace package
}  // namespace ombrel_desktop::extensions
