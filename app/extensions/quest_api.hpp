#pragma once
// What the "ombrel" module does for extensions: short connections of its own
// to the service's main port, introduced as the desktop app.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions::quest {

inline constexpr const char* kEnvironmentModes[] = {"immersive", "selective-passthrough", "passthrough"};
inline constexpr const char* kTerminalThemes[] = {"mac",          "catppuccin-mocha", "dracula",
                                                   "nord",         "tokyo-night",      "gruvbox-dark",
                                                   "solarized-dark", "catppuccin-latte", "solarized-light"};

// {"connected", "device", "appearance"} of the headset.
Result<nlohmann::json> get_state(std::optional<uint16_t> port);

// `appearance_json` is the argument as JSON text.
Result<void> set_appearance(std::optional<uint16_t> port, std::string_view appearance_json);

// The service's "wispr_flow" status object.
Result<nlohmann::json> speech_status(std::optional<uint16_t> port, std::string_view recognizer);

// The path of a helper program beside this executable, or nothing.
Result<std::optional<std::string>> helper(std::string_view name);

}  // namespace ombrel_desktop::extensions::quest
