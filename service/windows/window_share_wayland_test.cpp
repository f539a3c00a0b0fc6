// Window sharing on a private headless sway desktop: its portal
// (xdg-desktop-portal-wlr) shares whole screens only, so the list offers the
// screen through the portal, and each opening of that entry is a share of its
// own with its own track, decoded by the receiving peer of the program's
// "--window-selftest".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/wayland_session.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using testing::WaylandSession;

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

}  // namespace
}  // namespace ombrel::windows
