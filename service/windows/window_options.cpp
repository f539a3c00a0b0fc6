#include "service/windows/window_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrel::windows {

std::optional<int64_t> integerOf(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double value = std::trunc(it->get<double>());
    if (std::isnan(value)) return std::nullopt;
    if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

namespace {

int64_t clamped(const nlohmann::json& message, const char* key, int64_t fallback, int64_t low, int64_t high) {
  auto value = integerOf(message, key);
  return value ? std::clamp(*value, low, high) : fallback;
}

}  // namespace

WindowOptions::WindowOptions(const nlohmann::json& message) {
  if (!message.is_object()) return;
  maxPixels = clamped(message, "max_pixels", 2'304'000, 76'800, 9'216'000);
  maxSide = clamped(message, "max_side", 2560, 320, 4096);
  fps = clamped(message, "fps", 60, 5, 120);
  int64_t unfocused = clamped(message, "unfocused_fps", 30, 5, 120);
  if (auto list = message.find("codecs"); list != message.end() && list->is_array() && !list->empty() &&
                                          std::all_of(list->begin(), list->end(), [](auto& c) { return c.is_string(); })) {
    codecs.clear();
    for (auto& c : *list) codecs.push_back(display::geometry::upper(c.get<std::string>()));
  }
  maxBitrate = clamped(message, "max_bitrate", 16'000'000, 500'000, 50'000'000);
  auto found = message.find("ice");
  ice = display::DisplayIceServer::parse(found == message.end() ? nullptr : &*found);
  unfocusedFps = std::min(fps, unfocused);
}

}  // namespace ombrel::windows
