// Start options, ICE servers, codec order and stream sizes.
#include <gtest/gtest.h>

#include "service/display/display_error.hpp"
#include "service/display/display_options.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;

TEST(DisplayOptions, EmptyMessageGivesTheDefaults) {
  DisplayOptions o(json::object());
  EXPECT_EQ(o.maxWidth, 2560);
  EXPECT_EQ(o.fps, 60);
  EXPECT_FALSE(o.hoverChannel);
  EXPECT_EQ(o.codecs, (std::vector<std::string>{"H265", "H264"}));
  EXPECT_EQ(o.maxBitrate, 30'000'000);
  EXPECT_TRUE(o.ice.empty());
  EXPECT_EQ(DisplayOptions(json("not an object")), DisplayOptions());
}

TEST(DisplayOptions, NumbersAreCutAndClamped) {
  struct Case {
    const char* message;
    int64_t maxWidth, fps, maxBitrate;
  } cases[] = {
      {R"({"max_width": 100})", 640, 60, 30'000'000},
      {R"({"max_width": 10000})", 7680, 60, 30'000'000},
      {R"({"max_width": 1920.9})", 1920, 60, 30'000'000},
      {R"({"fps": 0})", 2560, 5, 30'000'000},
      {R"({"fps": 240})", 2560, 120, 30'000'000},
      {R"({"fps": -3.5})", 2560, 5, 30'000'000},
      {R"({"fps": "30"})", 2560, 60, 30'000'000},
      {R"({"fps": null, "max_width": true})", 2560, 60, 30'000'000},
      {R"({"max_bitrate": 5e8})", 2560, 60, 100'000'000},
      {R"({"max_bitrate": 1e300, "max_width": -1e300})", 640, 60, 100'000'000},
      {R"({"max_bitrate": 18446744073709551615})", 2560, 60, 100'000'000},
      {R"({"max_bitrate": 12})", 2560, 60, 1'000'000},
  };
  for (const auto& c : cases) {
    DisplayOptions o(json::parse(c.message));
    EXPECT_EQ(o.maxWidth, c.maxWidth) << c.message;
    EXPECT_EQ(o.fps, c.fps) << c.message;
    EXPECT_EQ(o.maxBitrate, c.maxBitrate) << c.message;
  }
}

TEST(DisplayOptions, HoverChannelAndCodecs) {
  EXPECT_TRUE(DisplayOptions(json{{"hover_channel", true}}).hoverChannel);
  EXPECT_FALSE(DisplayOptions(json{{"hover_channel", 1}}).hoverChannel);
  struct Case {
    const char* message;
    std::vector<std::string> codecs;
  } cases[] = {
      {R"({"codecs": ["vp9", "h264"]})", {"VP9", "H264"}},
      {R"({"codecs": ["h264", "H264", "whatever"]})", {"H264", "H264", "WHATEVER"}},
      {R"({"codecs": []})", {"H265", "H264"}},
      {R"({"codecs": ["H264", 5]})", {"H265", "H264"}},
      {R"({"codecs": "H264"})", {"H265", "H264"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayOptions(json::parse(c.message)).codecs, c.codecs) << c.message;
}

TEST(DisplayIceServer, OnlyAllowListedUrlsWithinLimits) {
  const std::string stun = *DisplayIceServer::allowed().begin();
  std::vector<std::string> urls(DisplayIceServer::allowed().begin(), DisplayIceServer::allowed().end());
  ASSERT_EQ(urls.size(), 7u);
  json good = {{"urls", {stun}}, {"username", "u"}, {"credential", "c"}};

  auto parse = [](const json& value) { return DisplayIceServer::parse(&value); };
  EXPECT_TRUE(DisplayIceServer::parse(nullptr).empty());
  EXPECT_EQ(parse(json::array({good})), (std::vector<DisplayIceServer>{{{stun}, "u", "c"}}));
  // Five entries refuse the whole list, though each alone would do.
  EXPECT_TRUE(parse(json::array({good, good, good, good, good})).empty());
  EXPECT_EQ(parse(json::array({good, good, good, good})).size(), 4u);
  // A list holding anything but objects is refused as a whole.
  EXPECT_TRUE(parse(json::array({good, 3})).empty());

  json mixed = {{"urls", {"stun:evil.example:3478", stun}}, {"username", 5}};
  EXPECT_EQ(parse(json::array({mixed})), (std::vector<DisplayIceServer>{{{stun}, "", ""}}));
  json unknownOnly = {{"urls", {"turn:evil.example:3478?transport=udp"}}};
  json single = {{"urls", stun}};
  json tooMany = {{"urls", std::vector<std::string>(17, stun)}};
  json sixteen = {{"urls", std::vector<std::string>(16, stun)}};
  json longName = {{"urls", {stun}}, {"username", std::string(513, 'x')}};
  json caseChanged = {{"urls", {"STUN" + stun.substr(4)}}};
  EXPECT_TRUE(parse(json::array({unknownOnly, single, tooMany, longName, caseChanged})).empty());
  EXPECT_EQ(parse(json::array({sixteen})).at(0).urls.size(), 16u);
  DisplayOptions o(json{{"ice", json::array({good})}});
  EXPECT_EQ(o.ice.size(), 1u);
}

struct Codec {
  std::string name;
  std::string profile;
  friend bool operator==(const Codec&, const Codec&) = default;
};

std::vector<Codec> order(const std::vector<Codec>& codecs, const std::vector<std::string>& preferred) {
  return geometry::ordered<Codec>(
      codecs, preferred, [](const Codec& c) { return c.name; },
      [](const Codec& c) { return c.profile.rfind("64", 0) == 0; });
}

TEST(DisplayGeometry, CodecOrder) {
  std::vector<Codec> offered{{"VP8", ""}, {"H264", "42e01f"}, {"rtx", ""}, {"H264", "640c1f"}, {"H265", ""}, {"red", ""}};
  EXPECT_EQ(order(offered, {"H265", "H264"}),
            (std::vector<Codec>{{"H265", ""}, {"H264", "640c1f"}, {"H264", "42e01f"}, {"VP8", ""}, {"rtx", ""}, {"red", ""}}));
  // Without H264 among the preferences every H.264 entry keeps its place among the others.
  EXPECT_EQ(order(offered, {"vp8"}),
            (std::vector<Codec>{{"VP8", ""}, {"H264", "42e01f"}, {"H264", "640c1f"}, {"H265", ""}, {"rtx", ""}, {"red", ""}}));
  // Retransmission and error correction stay last even when preferred.
  EXPECT_EQ(order(offered, {"RED", "RTX", "H265"}),
            (std::vector<Codec>{{"H265", ""}, {"VP8", ""}, {"H264", "42e01f"}, {"H264", "640c1f"}, {"rtx", ""}, {"red", ""}}));
}

TEST(DisplayGeometry, StreamSize) {
  struct Case {
    int64_t w, h, max;
    StreamSize size;
  } cases[] = {
      {3024, 1964, 2560, {2560, 1662}}, {1920, 1080, 2560, {1920, 1080}}, {1921, 1080, 7680, {1920, 1080}},
      {2560, 1, 2560, {2560, 2}},       {1, 1, 2560, {2, 2}},             {0, 1080, 2560, {0, 0}},
      {1920, -1, 2560, {0, 0}},         {1024, 768, 640, {640, 480}},     {1366, 768, 1000, {1000, 562}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(geometry::streamSize(c.w, c.h, c.max), c.size) << c.w << "x" << c.h << " max " << c.max;
}

TEST(DisplayError, CodesAndMessages) {
  EXPECT_EQ(DisplayError::failed("boom").code(), "failed");
  EXPECT_STREQ(DisplayError::failed("boom").what(), "boom");
  EXPECT_EQ(DisplayError::noDisplay().code(), "no_display");
  EXPECT_EQ(DisplayError::stopped().message(), "Screen sharing was stopped on the computer.");
  EXPECT_EQ(DisplayError::screenRecording().code(), "screen_recording");
}

}  // namespace
}  // namespace ombrel::display
