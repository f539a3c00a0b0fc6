#pragma once
// What the Status page shows once a second: the app, its service instances,
// new log lines, permissions, keys, consents and terminal pairing.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "app/core/helpers.hpp"

namespace ombrel_desktop::macos {

// {"accessibility", "screen_recording"}, checked without prompting: AT-SPI
// answering on the session bus, and an X display to capture.
nlohmann::ordered_json permissions();

// Whether an autostart entry starts the app at login (autostart.hpp).
bool launch_agent_installed();

// The status record; log lines newer than `since`.
nlohmann::ordered_json status(const Helpers& helpers, uint64_t since);

}  // namespace ombrel_desktop::macos
