#pragma once
// What the headset asks of one window share: frame size limits, the focused
// and unfocused frame rates, codec preference, the bitrate ceiling and the ICE
// servers. Built from every message that opens a window; every field has a
// default and a clamp, so what follows can trust the numbers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "service/display/display_options.hpp"

namespace ombrel::windows {

struct WindowOptions {
  int64_t maxPixels = 2'304'000;  // 76,800 ... 9,216,000
  int64_t maxSide = 2560;  // 320 ... 4096
  int64_t fps = 60;  // 5 ... 120
  int64_t unfocusedFps = 30;  // 5 ... 120, never above fps
  std::vector<std::string> codecs{"H265", "H264"};
  int64_t maxBitrate = 16'000'000;  // 500,000 ... 50,000,000 bit/s
  std::vector<display::DisplayIceServer> ice;
  friend bool operator==(const WindowOptions&, const WindowOptions&) = default;

  WindowOptions() = default;
  // From a window message (a JSON object); never fails.
  explicit WindowOptions(const nlohmann::json& message);
};

// The integer value of a JSON number (fraction dropped; true and false count
// as 1 and 0), saturated to the 64-bit range; none for anything else.
std::optional<int64_t> integerOf(const nlohmann::json& message, const char* key);

}  // namespace ombrel::windows
