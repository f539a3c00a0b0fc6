// Window options with their defaults and clamps, and what the share derives
// from them: the stream size of a window and its bitrate ceiling.
#include <gtest/gtest.h>

#include "service/windows/window_options.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;

TEST(WindowOptions, DefaultsAndClamps) {
  WindowOptions defaults(json::object());
  EXPECT_EQ(2'304'000, defaults.maxPixels);
  EXPECT_EQ(2560, defaults.maxSide);
  EXPECT_EQ(60, defaults.fps);
  EXPECT_EQ(30, defaults.unfocusedFps);
  EXPECT_EQ((std::vector<std::string>{"H265", "H264"}), defaults.codecs);
  EXPECT_EQ(16'000'000, defaults.maxBitrate);
  EXPECT_TRUE(defaults.ice.empty());
  EXPECT_EQ(defaults, WindowOptions());

  struct Case {
    json message;
    std::function<int64_t(const WindowOptions&)> field;
    int64_t expected;
  };
  auto fps = [](const WindowOptions& o) { return o.fps; };
  auto unfocused = [](const WindowOptions& o) { return o.unfocusedFps; };
  auto pixels = [](const WindowOptions& o) { return o.maxPixels; };
  auto side = [](const WindowOptions& o) { return o.maxSide; };
  auto bitrate = [](const WindowOptions& o) { return o.maxBitrate; };
  const Case cases[] = {
      {{{"fps", 24}}, unfocused, 24},          {{{"fps", 1}}, fps, 5},
      {{{"fps", 500}}, fps, 120},              {{{"fps", 59.9}}, fps, 59},
      {{{"fps", true}}, fps, 5},               {{{"fps", "60"}}, fps, 60},
      {{{"fps", 60}, {"unfocused_fps", 90}}, unfocused, 60},
      {{{"unfocused_fps", 2}}, unfocused, 5},  {{{"max_pixels", 0}}, pixels, 76'800},
      {{{"max_pixels", 10'000'000}}, pixels, 9'216'000},
      {{{"max_side", 100}}, side, 320},        {{{"max_side", 8192}}, side, 4096},
      {{{"max_bitrate", 100}}, bitrate, 500'000},
      {{{"max_bitrate", 100'000'000}}, bitrate, 50'000'000},
      {{{"max_bitrate", 1e300}}, bitrate, 50'000'000},
      {{{"max_bitrate", -1e300}}, bitrate, 500'000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.field(WindowOptions(c.message))) << c.message;

  EXPECT_EQ((std::vector<std::string>{"VP8", "H264"}), WindowOptions(json{{"codecs", {"vp8", "h264"}}}).codecs);
  for (json codecs : {json::array(), json("H264"), json({"H264", 7})})
    EXPECT_EQ((std::vector<std::string>{"H265", "H264"}), WindowOptions(json{{"codecs", codecs}}).codecs) << codecs;
  json five = json::array();
  for (int i = 0; i < 5; ++i) five.push_back({{"urls", {"stun:stun.cloudflare.com:3478"}}});
  EXPECT_TRUE(WindowOptions(json{{"ice", five}}).ice.empty());
}

TEST(WindowOptions, StreamSizeAndBitrate) {
  WindowOptions options;
  struct Case {
    double width, height, scale;
    WindowSize size;
    int64_t bitrate;
  };
  const Case cases[] = {
      {1512, 982, 2, {1882, 1222}, 13'798'824},
      {800, 600, 2, {1600, 1200}, 11'520'000},
      {3000, 400, 2, {2560, 340}, 5'222'400},
      {20, 10, 2, {64, 64}, 2'000'000},
      {500, 350, 2, {1000, 700}, 4'200'000},
      {1280, 720, 2, {2022, 1138}, 13'806'216},
      {800, 600, 0, {800, 600}, 2'880'000},  // a scale that is not positive counts as 1
      {800, 600, -3, {800, 600}, 2'880'000},
      {800, 600, std::nan(""), {800, 600}, 2'880'000},
      {0, 600, 2, {0, 0}, 2'000'000},
      {std::numeric_limits<double>::infinity(), 600, 2, {0, 0}, 2'000'000},
  };
  for (const auto& c : cases) {
    auto size = streamSize(c.width, c.height, c.scale, options);
    EXPECT_EQ(c.size, size) << c.width << "x" << c.height << "@" << c.scale;
    EXPECT_EQ(c.bitrate, windowBitrate(size.width, size.height, options)) << c.width << "x" << c.height;
  }
  EXPECT_EQ(16'000'000, windowBitrate(2560, 1440, options));
}

}  // namespace
}  // namespace ombrel::windows
