// Windows of a private X display shared to headless Chromium (the headset):
// every decoded track shows the colour of the window the offer's "tracks" map
// names for it; a resized window changes its track's size; a window closed on
// the desktop is reported closed; an unanswered offer leads to a new
// connection; the window limit holds.
#include <gtest/gtest.h>

#include "tests/support/chromium_headset.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::BrowserHarness;
using ombrel::testing::eventually;
using ombrel::testing::XDisplay;
using testing::ChromiumHeadset;
using testing::ColourWindows;
using testing::SentMessages;
using namespace std::chrono_literals;

// The track's mean colour is the window's: its one full channel bright, the others dark.
bool shows(const std::optional<json>& track, int r, int g, int b) {
  if (!track || track->value("frames", 0) < 3) return false;
  auto near = [](double value, int wanted) { return wanted ? value > 180 : value < 60; };
  return near((*track)["r"].get<double>(), r) && near((*track)["g"].get<double>(), g) &&
         near((*track)["b"].get<double>(), b);
}

TEST(WindowShareInChromium, TracksShowTheirWindowsFollowResizesAndClosesAndReconnect) {
  if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  // No window manager: the root's mapped children are the desktop's windows.
  XDisplay x(XDisplay::Options{1024, 768, false});
  ColourWindows colours(x.name(), x.serverPid());
  uint32_t red = colours.open("red", 0xFF0000, 320, 240, 20, 20);
  uint32_t green = colours.open("green", 0x00FF00, 320, 240, 380, 20);
  uint32_t blue = colours.open("blue", 0x0000FF, 320, 240, 20, 320);
  for (uint32_t id : {red, green, blue}) ASSERT_TRUE(eventually([&] { return colours.viewable(id); }, 15s)) << id;

  BrowserHarness browser;
  SentMessages sent;
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("chromium", std::ref(sent), settings);
  testing::SessionEnd end(session);
  ChromiumHeadset headset(browser, session, sent);
  json options = {{"codecs", {"H264"}}, {"fps", 30}, {"unfocused_fps", 30}};

  // The list names the three windows with their sizes.
  session->handle({{"type", "window_list"}});
  auto list = sent.waitType("window_list");
  ASSERT_TRUE(list);
  for (uint32_t id : {red, green, blue}) {
    bool listed = false;
    for (auto& w : (*list)["windows"])
      if (w["window"] == id) listed = w["point_width"] == 320 && w["point_height"] == 240 && w["open"] == false;
    EXPECT_TRUE(listed) << id << " " << list->dump();
  }

  for (uint32_t id : {red, green, blue}) {
    json open = options;
    open["type"] = "window_open";
    open["window"] = id;
    session->handle(open);
  }
  ASSERT_TRUE(headset.until([&] {
    return headset.tracks.size() == 3 && shows(headset.trackOf(red), 255, 0, 0) &&
           shows(headset.trackOf(green), 0, 255, 0) && shows(headset.trackOf(blue), 0, 0, 255);
  }, 30s)) << headset.decoded().dump() << " tracks " << headset.tracks.dump();
  EXPECT_EQ(3u, sent.ofType("window_opened").size());
  EXPECT_EQ(1, sent.ofType("window_offer").front()["peer"]);

  // A resize: "window_changed" with the new size, and a track of that size.
  size_t mark = sent.size();
  colours.resize(red, 400, 300);
  auto changed = sent.wait([&](const json& m) { return m.value("type", "") == "window_changed" && m["window"] == red; },
                           mark);
  ASSERT_TRUE(changed);
  EXPECT_EQ(400, (*changed)["width"]);
  EXPECT_EQ(300, (*changed)["height"]);
  EXPECT_TRUE(headset.until([&] {
    auto track = headset.trackOf(red);
    return track && (*track)["width"] == 400 && (*track)["height"] == 300 && shows(track, 255, 0, 0);
  })) << headset.decoded().dump();

  // Closed on the desktop.
  mark = sent.size();
  colours.close(green);
  auto closed = sent.wait([&](const json& m) { return m.value("type", "") == "window_closed" && m["window"] == green; },
                          mark);
  ASSERT_TRUE(closed);
  EXPECT_EQ("closed_on_mac", (*closed)["reason"]);

  // An offer left unanswered: after the answer time "reconnecting", then an
  // offer of the next connection, which streams again.
  ASSERT_TRUE(headset.until([&] { return headset.offers >= 3; }));  // the renegotiation after the close
  headset.answering = false;
  int64_t before = sent.ofType("window_offer").back()["peer"];
  mark = sent.size();
  json test = options;
  test["type"] = "window_test";
  test["width"] = 320;
  test["height"] = 240;
  session->handle(test);
  auto offer = sent.waitType("window_offer", mark, 30s);
  ASSERT_TRUE(offer);
  auto started = std::chrono::steady_clock::now();
  auto reconnecting = sent.wait(
      [](const json& m) { return m.value("type", "") == "window_error" && m["code"] == "reconnecting"; }, mark, 15s);
  ASSERT_TRUE(reconnecting);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ("The headset did not answer the window offer.", (*reconnecting)["message"]);
  size_t at = 0;
  sent.wait([](const json& m) { return m.value("type", "") == "window_error"; }, mark, 1s, &at);
  auto next = sent.waitType("window_offer", at, 30s);
  ASSERT_TRUE(next);
  EXPECT_EQ(before + 1, (*next)["peer"]);
  EXPECT_EQ(3u, (*next)["tracks"].size());
  headset.answering = true;
  ASSERT_TRUE(headset.until([&] { return shows(headset.trackOf(blue), 0, 0, 255); }, 30s)) << headset.decoded().dump();

  // The limit: 3 shared, 12 more test windows make 15; the 16th is refused.
  test["count"] = 12;
  session->handle(test);
  uint32_t yellow = colours.open("yellow", 0xFFFF00, 200, 150, 500, 400);
  ASSERT_TRUE(eventually([&] { return colours.viewable(yellow); }, 15s));
  json open = options;
  open["type"] = "window_open";
  open["window"] = yellow;
  mark = sent.size();
  session->handle(open);
  auto refused = sent.wait([](const json& m) { return m.value("type", "") == "window_error" && m["code"] == "too_many"; },
                           mark);
  ASSERT_TRUE(refused);
  EXPECT_EQ("At most 15 computer windows can be popped out at once.", (*refused)["message"]);
  EXPECT_EQ(yellow, (*refused)["window"]);

  session->handle({{"type", "window_stop"}});
  EXPECT_TRUE(eventually([&] { return sent.ofType("window_closed").size() == 1 + 15; }));
}

}  // namespace
}  // namespace ombrel::windows
