// Window sharing on a private headless sway desktop: its portal
// (xdg-desktop-portal-wlr) shares whole screens only, so the list offers the
// screen through the portal, and each opening of that entry is a share of its
// own with its own track: decoded by the receiving peer of the program's
// "--window-selftest", and by Chromium as the headset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "tests/support/chromium_headset.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::WaylandSession;

TEST(WindowShareWayland, EachOpeningOfThePortalsEntryIsATrackOfItsOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  WaylandSession session;
  auto painter = session.keepChanging();
  auto service = session.start({std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--window-selftest", "4",
                                "--window-real", "--window-count", "2", "--window-codecs", "H264"});
  ASSERT_EQ(service->waitExit(std::chrono::seconds(90)), 0) << service->stdoutText() << service->stderrText();
  auto out = service->stdoutText();
  auto report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(report.is_object()) << out;
  EXPECT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["source"], "portal") << report;
  EXPECT_EQ(report["count"], 2) << report;
  ASSERT_TRUE(report["windows"].is_array()) << report;
  std::set<std::string> mids;
  for (const auto& window : report["windows"]) {
    EXPECT_GT(window.value("frames", 0), 0) << window;
    mids.insert(window.value("mid", ""));
  }
  EXPECT_EQ(mids.size(), report["windows"].size()) << "one track each: " << report;
}

// The session runs as the desktop's user (its portal serves no one else) in
// a relay process; Chromium, as the headset, decodes each share's track.
TEST(WindowShareWayland, PortalSharesReachChromiumAsTracksOfTheirOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  WaylandSession session;
  auto painter = session.keepChanging();
  auto relay = session.start({std::string(OMBREL_BIN_DIR) + "/../tests/window-share-relay"}, {}, true);
  testing::SentMessages sent;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    size_t offset = 0;
    std::string pending;
    while (reading) {
      std::string more = relay->stdoutSince(offset, std::chrono::milliseconds(100));
      offset += more.size();
      pending += more;
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        auto message = json::parse(pending.substr(0, end), nullptr, false);
        if (message.is_object()) sent(message);
      }
    }
  });
  auto handle = [&](const json& message) { relay->writeStdin(message.dump() + "\n"); };
  ombrel::testing::BrowserHarness browser;
  testing::ChromiumHeadset headset(browser, handle, sent);

  handle({{"type", "window_list"}});
  auto list = sent.waitType("window_list");
  ASSERT_TRUE(list) << relay->stderrText();
  bool offered = false;
  for (auto& w : (*list)["windows"]) offered = offered || w["window"] == kPortalScreenEntry;
  EXPECT_TRUE(offered) << list->dump();

  json open = {{"type", "window_open"}, {"window", kPortalScreenEntry}, {"codecs", {"H264"}}, {"fps", 30},
               {"unfocused_fps", 30}};
  handle(open);
  handle(open);
  bool decoded = headset.until(
      [&] {
        if (headset.tracks.size() != 2) return false;
        int live = 0;
        for (auto& [mid, id] : headset.tracks.items()) {
          auto track = headset.trackOf(id.get<uint32_t>());
          if (track && track->value("frames", 0) >= 3 && track->value("width", 0) == 1920) ++live;
        }
        return live == 2;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(decoded) << headset.decoded().dump() << " tracks " << headset.tracks.dump() << relay->stderrText();
  auto opened = sent.ofType("window_opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0]["window"], opened[1]["window"]);
  EXPECT_GE(opened[0]["window"].get<uint32_t>(), kFirstPortalShare);

  handle({{"type", "window_stop"}});
  relay->closeStdin();
  EXPECT_TRUE(relay->waitExit(std::chrono::seconds(30)).has_value());
  reading = false;
  reader.join();
}

}  // namespace
}  // namespace ombrel::windows
