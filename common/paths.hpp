#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel {

// The user's home directory ($HOME, else the password database).
std::filesystem::path homeDirectory();

// ${XDG_DATA_HOME:-~/.local/share}/dev.brevant.ombrel
std::filesystem::path applicationSupportDirectory();

// $XDG_RUNTIME_DIR when set, else /tmp/ombrel-<uid>, created 0700. Fails
// (nullopt) when the folder is not owned by the user with mode 0700.
std::optional<std::filesystem::path> perUserTemporaryDirectory();

// The folder of the running executable (/proc/self/exe).
std::filesystem::path executableDirectory();

// The folder of shipped resources: ../share/ombrel beside the executable's
// folder, when it exists.
std::optional<std::filesystem::path> resourceDirectory();

// Reads an environment variable; nullopt when unset (an empty value counts as set).
std::optional<std::string> environment(const char* name);

}  // namespace ombrel
