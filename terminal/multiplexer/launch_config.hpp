#pragma once
// The system's own tmux server: its built-in configuration file, the
// environment names removed from every tmux child and the UTF-8 locale added.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pelk_tmux {

// The built-in tmux.conf, byte for byte.
std::string_view builtin_config();

// Creates `folder` (and its parents) and writes "tmux.conf" there unless it
// already holds the built-in text. Returns the file's path, or the error.
std::filesystem::path write_config(const std::filesystem::path& folder, std::error_code& error);

// The 13 fixed names, then every variable of this process's environment whose
// name begins with "CODEX_" or "CLAUDE_CODE_", in the environment's order.
std::vector<std::string> harness_env();

// Empty when LC_ALL, LC_CTYPE or LANG already names a UTF-8 locale, else LANG=en_US.UTF-8.
std::vector<std::pair<std::string, std::string>> utf8_locale();

}  // namespace pelk_tmux
