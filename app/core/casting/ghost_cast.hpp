#pragma once
// Ghost Cast: the headset wearer's view full screen on this computer for the
// people in front of it, in a click-through window above everything that the
// display stream leaves out, ended by a global shortcut (or by the service
// when keyboard capture holds the keyboard); and the casting window that the
// viewer pops out into.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/core/casting/viewer_windows.hpp"

namespace ombrel_desktop::macos {

// The Ghost Cast window's title, which the display stream leaves out.
inline constexpr const char* kGhostCastTitle = "Ombrel Ghost Cast";
// The page of the tool windows.
inline constexpr const char* kToolPagePath = "/classic.html";

// Each gives none on success, else the text for the page.
std::optional<std::string> viewer_open(const Helpers& helpers, const std::string& window, bool paused);
std::optional<std::string> viewer_dock(const Helpers& helpers, const std::string& window, bool paused);
std::optional<std::string> start_ghost_cast(const Helpers& helpers, const std::string& window, const std::string& shortcut,
                                            bool showOutline, const std::optional<std::string>& aspect);
std::optional<std::string> ghost_cast_close(const Helpers& helpers);
// The window "viewer" made the click-through overlay over the first screen.
std::optional<std::string> present(WindowHost& host);

// The tray's Ghost Cast item.
void toggle_ghost_cast(const Helpers& helpers);

// A castEvent {"type": "ghost_shortcut", "id"}: the service saw the Ghost
// Cast shortcut while keyboard capture held the keyboard.
void ghost_shortcut_reported(const Helpers& helpers, const nlohmann::json& event);

}  // namespace ombrel_desktop::macos
