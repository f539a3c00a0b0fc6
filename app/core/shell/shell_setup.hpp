#pragma once
// The setup step of the shell: with an X display, the windows and the tray
// (GtkShell); without one the app runs on without them, its pages reachable
// only through the loopback back-end.
#include <memory>

#include "app/core/shell/gtk_shell.hpp"
#include "app/core/shell/shell_hooks.hpp"

namespace ombrel_desktop::macos {

// The hooks background parts use: the tray's waiting count, and tool pages
// through the window host once there is one.
ShellHooks shell_hooks(std::shared_ptr<tray::Tray> tray);

// Builds the windows and the tray and installs the window host and the file
// panel; none (and a note on standard error) without a display, or none with
// `error` set when the display is there but they cannot be built. With
// OMBREL_DESKTOP_PICK set, the file panel answers its paths (one per line;
// empty: cancelled) instead of asking, in every mode.
std::shared_ptr<GtkShell> start_shell(Shell& shell, ipc::Dispatcher& dispatcher, const Helpers& helpers,
                                      std::shared_ptr<tray::Tray> tray, std::string& error);

}  // namespace ombrel_desktop::macos
