#include "service/display/display_options.hpp"

#include <cmath>

#include "service/display/display_error.hpp"

#ifndef OMBREL_STUN_HOST
#define OMBREL_STUN_HOST "stun.cloudflare.com"
#endif
#ifndef OMBREL_TURN_HOST
#define OMBREL_TURN_HOST "turn.cloudflare.com"
#endif

namespace ombrel::display {

namespace {

constexpr std::size_t kMaxIceServers = 4;
constexpr std::size_t kMaxUrls = 16;
constexpr std::size_t kMaxIceText = 512;

int64_t clampedNumber(const nlohmann::json& message, const char* key, int64_t low, int64_t high, int64_t fallback) {
  if (!message.is_object()) return fallback;
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t value = it->get<uint64_t>();
      return value > static_cast<uint64_t>(high) ? high : std::max<int64_t>(static_cast<int64_t>(value), low);
    }
    return std::clamp<int64_t>(it->get<int64_t>(), low, high);
  }
  double value = std::trunc(it->get<double>());
  if (std::isnan(value)) return fallback;
  return static_cast<int64_t>(std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace

std::string DisplayError::code() const {
  switch (kind_) {
    case Kind::failed: return "failed";
    case Kind::screenRecording: return "screen_recording";
    case Kind::noDisplay: return "no_display";
    case Kind::stopped: return "stopped";
  }
  return "failed";
}

std::string DisplayError::message() const { return description_; }

DisplayError::DisplayError(Kind kind, std::string text) : kind_(kind) {
  switch (kind) {
    case Kind::failed: description_ = std::move(text); break;
    case Kind::screenRecording:
      description_ =
          "Allow Screen & System Audio Recording for Ombrel Desktop on your computer (Ombrel Desktop \u203a Status \u203a "
          "Permissions), then open the computer's desktop again.";
      break;
    case Kind::noDisplay: description_ = "Your computer has no display to show. Open its lid or connect a display."; break;
    case Kind::stopped: description_ = "Screen sharing was stopped on the computer."; break;
  }
}

const std::set<std::string>& DisplayIceServer::allowed() {
  static const std::set<std::string> urls{
      "stun:" OMBREL_STUN_HOST ":3478",
      "turn:" OMBREL_TURN_HOST ":3478?transport=udp",
      "turn:" OMBREL_TURN_HOST ":443?transport=udp",
      "turn:" OMBREL_TURN_HOST ":3478?transport=tcp",
      "turn:" OMBREL_TURN_HOST ":80?transport=tcp",
      "turns:" OMBREL_TURN_HOST ":5349?transport=tcp",
      "turns:" OMBREL_TURN_HOST ":443?transport=tcp",
  };
  return urls;
}

std::vector<DisplayIceServer> DisplayIceServer::parse(const nlohmann::json* value) {
  if (!value || !value->is_array()) return {};
  for (const auto& entry : *value)
    if (!entry.is_object()) return {};
  if (value->size() > kMaxIceServers) return {};
  std::vector<DisplayIceServer> servers;
  for (const auto& entry : *value) {
    auto urls = entry.find("urls");
    if (urls == entry.end() || !urls->is_array() || urls->size() > kMaxUrls) continue;
    if (!std::all_of(urls->begin(), urls->end(), [](const nlohmann::json& u) { return u.is_string(); })) continue;
    DisplayIceServer server;
    for (const auto& url : *urls)
      if (allowed().count(url.get<std::string>())) server.urls.push_back(url.get<std::string>());
    if (server.urls.empty()) continue;
    auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    server.username = text("username");
    server.credential = text("credential");
    if (server.username.size() > kMaxIceText || server.credential.size() > kMaxIceText) continue;
    servers.push_back(std::move(server));
  }
  return servers;
}

DisplayOptions::DisplayOptions(const nlohmann::json& message) {
  maxWidth = clampedNumber(message, "max_width", 640, 7680, 2560);
  fps = clampedNumber(message, "fps", 5, 120, 60);
  maxBitrate = clampedNumber(message, "max_bitrate", 1'000'000, 100'000'000, 30'000'000);
  if (!message.is_object()) return;
  if (auto it = message.find("hover_channel"); it != message.end()) hoverChannel = it->is_boolean() && it->get<bool>();
  if (auto it = message.find("codecs"); it != message.end() && it->is_array() && !it->empty() &&
                                        std::all_of(it->begin(), it->end(), [](auto& c) { return c.is_string(); })) {
    codecs.clear();
    for (const auto& c : *it) codecs.push_back(geometry::upper(c.get<std::string>()));
  }
  auto ice = message.find("ice");
  this->ice = DisplayIceServer::parse(ice == message.end() ? nullptr : &*ice);
}

namespace geometry {

StreamSize streamSize(int64_t pixelWidth, int64_t pixelHeight, int64_t maxWidth) {
  if (pixelWidth <= 0 || pixelHeight <= 0) return {0, 0};
  int64_t width = std::min(maxWidth, pixelWidth);
  width = width < 2 ? 2 : width - (width % 2);
  double half = static_cast<double>(pixelHeight) * static_cast<double>(width) / static_cast<double>(pixelWidth) * 0.5;
  int64_t height = 2 * static_cast<int64_t>(std::round(half));
  if (height < 2) height = 2;
  return {static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace geometry

}  // namespace ombrel::display
