#pragma once
// Which desktop the programs run on: an X11 session, whose display they read
// and drive through X, or a Wayland session, where only the desktop portals
// (and the compositor's own protocols) give the screen and input. An X server
// beside a Wayland compositor (XWayland) sees only the X programs' windows,
// so its DISPLAY alone does not make an X11 session.
#include <functional>
#include <optional>
#include <string>

namespace ombrel::platform {

enum class SessionType { none, x11, wayland };

// Reads an environment variable; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland"
// (unless XDG_SESSION_TYPE says "x11" and DISPLAY is set: a compositor nested
// in an X session); else X11 when DISPLAY is set; else none. Empty values
// count as unset.
SessionType sessionType(const EnvironmentReader& environment);
// The same, from this process's environment.
SessionType sessionType();

// "none", "x11", "wayland".
const char* sessionTypeName(SessionType type);

}  // namespace ombrel::platform
