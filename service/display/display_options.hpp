#pragma once
// The options of a display or window stream, each clamped to fixed bounds;
// the allow-listed ICE servers a headset may ask for; codec order and the
// stream size derived from the screen's pixel size.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::display {

struct DisplayIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const DisplayIceServer&, const DisplayIceServer&) = default;

  // The servers of a start message's "ice" value; never fails. More than four
  // entries refuse the whole list; unknown URLs are left out.
  static std::vector<DisplayIceServer> parse(const nlohmann::json* value);
  // The seven URLs of the one public STUN/TURN provider a headset may name.
  static const std::set<std::string>& allowed();
};

struct DisplayOptions {
  int64_t maxWidth = 2560;  // 640 ... 7680
  int64_t fps = 60;  // 5 ... 120
  bool hoverChannel = false;
  std::vector<std::string> codecs{"H265", "H264"};
  int64_t maxBitrate = 30'000'000;  // 1,000,000 ... 100,000,000 bit/s
  std::vector<DisplayIceServer> ice;
  friend bool operator==(const DisplayOptions&, const DisplayOptions&) = default;

  DisplayOptions() = default;
  // From a display message (a JSON object); never fails.
  explicit DisplayOptions(const nlohmann::json& message);
};

struct StreamSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const StreamSize&, const StreamSize&) = default;
};

namespace geometry {

inline std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The codecs reordered: the preferred names in their order (H.264 High before
// other H.264 profiles), then every other codec as given, then retransmission
// and error-correction formats. Stable; the result holds exactly the input.
template <class Codec>
std::vector<Codec> ordered(const std::vector<Codec>& codecs, const std::vector<std::string>& preferred,
                           const std::function<std::string(const Codec&)>& name,
                           const std::function<bool(const Codec&)>& h264High) {
  std::vector<std::string> wanted;
  for (const auto& p : preferred) wanted.push_back(upper(p));
  const std::size_t n = wanted.size();
  auto rank = [&](const Codec& codec) -> std::size_t {
    std::string codecName = upper(name(codec));
    if (codecName == "RTX" || codecName == "RED" || codecName == "ULPFEC" || codecName == "FLEXFEC-03") return 2 * n + 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (wanted[i] != codecName) continue;
      if (codecName == "H264") return h264High(codec) ? 2 * i : 2 * i + 1;
      return 2 * i;
    }
    return 2 * n;
  };
  std::vector<std::size_t> ranks;
  for (const auto& c : codecs) ranks.push_back(rank(c));
  std::vector<std::size_t> order(codecs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::vector<Codec> result;
  for (std::size_t i : order) result.push_back(codecs[i]);
  return result;
}

// The frame size for a screen of this many pixels under a width limit: even
// sides, the aspect kept, never below 2 x 2; (0, 0) for an empty screen.
StreamSize streamSize(int64_t pixelWidth, int64_t pixelHeight, int64_t maxWidth);

}  // namespace geometry

}  // namespace ombrel::display
