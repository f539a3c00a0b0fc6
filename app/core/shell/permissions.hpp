#pragma once
// The privacy panes the pages can open. Linux has no privacy prompts for
// screen capture (X11 always allows it) or accessibility (AT-SPI answers any
// program), so asking for a permission opens the matching settings address.
#include <optional>
#include <string>

namespace ombrel_desktop::permissions {

// The settings address of a pane ("bluetooth", "screen-recording",
// "accessibility", "local-network"), or none for another name.
std::optional<std::string> settings_address(const std::string& pane);

// Opens the pane's settings with `opener` (xdg-open) and waits for it: none,
// or "unknown permission NAME", the system's error text when it cannot run,
// or "open exited with N".
std::optional<std::string> open_settings(const std::string& pane, const std::string& opener = "xdg-open");

// Asks for the permission behind a pane, then opens its settings.
std::optional<std::string> request_permission(const std::string& pane, const std::string& opener = "xdg-open");

}  // namespace ombrel_desktop::permissions
