#pragma once
// The desktop portal's global shortcuts (org.freedesktop.portal.GlobalShortcuts),
// the only way a program of a Wayland session may have a shortcut that works
// whatever window has the focus.
#include <cstdint>
#include <optional>
#include <string>

namespace ombrel_desktop::macos {

// The portal's version on the session bus; none when the session bus, the
// portal or its global shortcuts are missing (xdg-desktop-portal before 1.17
// has none).
std::optional<uint32_t> global_shortcuts_portal_version();
// The version of the desktop portal's `interface` ("org.freedesktop.portal.…"); none when absent.
std::optional<uint32_t> portal_interface_version(const std::string& interface);

}  // namespace ombrel_desktop::macos
