#pragma once
// Whether the desktop starts the app at login: an autostart entry of the
// user's that runs ombrel-desktop, whatever the entry's file is called.
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel_desktop::autostart {

// ${XDG_CONFIG_HOME:-~/.config}/autostart (an XDG_CONFIG_HOME that is not an
// absolute path counts as unset).
std::filesystem::path folder();

// The first desktop entry (by file name) in `folder` whose Exec runs a program
// named `program` (its file name, after an optional "env" with its
// assignments), and that is neither hidden nor turned off; none without one.
std::optional<std::filesystem::path> entry_for(const std::filesystem::path& folder, const std::string& program);

}  // namespace ombrel_desktop::autostart
