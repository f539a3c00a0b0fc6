// Window sharing through the desktop's ScreenCast portal where the portal
// shares single windows (as GNOME's does) and where it shares monitors only
// (as xdg-desktop-portal-wlr): the real xdg-desktop-portal on a private
// session bus with PipeWire, and the tests' own back-end, which writes down
// the source types it is asked for and casts a moving test pattern of its
// own through PipeWire (a "window" of 1280x720, a "monitor" of 1920x1080).
// The service runs as the session's user: the portal serves its own user.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "service/windows/window_share_session.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::WaylandSession;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.ombreltest";

WaylandSession::Options castingDesktop(uint32_t sourceTypes) {
  WaylandSession::Options options;
  WaylandSession::PortalBackend backend;
  backend.command = {std::string(OMBREL_BIN_DIR) + "/../tests/fake-remote-desktop-portal", "--name", kBackendName,
                     "--no-remote-desktop", "--cast", "--source-types", std::to_string(sourceTypes)};
  backend.busName = kBackendName;
  backend.interfaces = "org.freedesktop.impl.portal.ScreenCast;";
  backend.pipewire = true;
  options.portalBackend = backend;
  return options;
}

std::vector<std::string> record(WaylandSession& session) {
  std::vector<std::string> lines;
  std::istringstream text(session.daemon(WaylandSession::Daemon::portalBackend).stdoutText());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(WindowShareThroughThePortal, EachShareAsksForTheSourceTypeTheDesktopOffersAndIsATrackOfItsOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  struct Case {
    const char* desktop;
    uint32_t sourceTypes;  // what the portal offers
    uint32_t entry;  // the list's portal entry
    const char* asked;  // the back-end's record of each share's SelectSources and Start
    const char* started;
    int width, height;
  };
  const Case cases[] = {
      {"a portal that shares windows", 3, kPortalWindowEntry, "cast_select_sources 2", "cast_start 2 1280x720", 1280,
       720},
      {"a portal that shares monitors only", 1, kPortalScreenEntry, "cast_select_sources 1", "cast_start 1 1920x1080",
       1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    WaylandSession session(castingDesktop(c.sourceTypes));

    // The list offers the portal's entry of that desktop.
    auto relay = session.start({std::string(OMBREL_BIN_DIR) + "/../tests/window-share-relay"}, {}, true);
    relay->writeStdin(json{{"type", "window_list"}}.dump() + "\n");
    ASSERT_TRUE(relay->waitForStdout("\"window_list\"")) << relay->stderrText();
    relay->closeStdin();
    EXPECT_TRUE(relay->waitExit().has_value());
    std::string out = relay->stdoutText();
    auto list = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_TRUE(list.is_object()) << out;
    std::vector<uint32_t> entries;
    for (const auto& w : list["windows"]) entries.push_back(w.value("window", 0u));
    EXPECT_NE(std::find(entries.begin(), entries.end(), c.entry), entries.end()) << list.dump();

    // Two shares of it, one closed and opened again on the way: each is
    // decoded by the receiving peer, at the portal's size, on a track of its own.
    auto service = session.start({std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--window-selftest", "4",
                                  "--window-real", "--window-count", "2", "--window-codecs", "H264"});
    ASSERT_EQ(service->waitExit(std::chrono::seconds(90)), 0)
        << service->stdoutText() << service->stderrText() << join(record(session)) << session.logs();
    out = service->stdoutText();
    auto report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    EXPECT_EQ(report["ok"], true) << report;
    EXPECT_EQ(report["source"], "portal") << report;
    EXPECT_EQ(report["count"], 2) << report;
    ASSERT_TRUE(report["windows"].is_array()) << report;
    std::set<std::string> mids;
    for (const auto& window : report["windows"]) {
      EXPECT_GT(window.value("frames", 0), 0) << window;
      EXPECT_EQ(window.value("width", 0), c.width) << window;
      EXPECT_EQ(window.value("height", 0), c.height) << window;
      mids.insert(window.value("mid", ""));
    }
    EXPECT_EQ(mids.size(), report["windows"].size()) << "one track each: " << report;

    // Every share asked the portal for that source type, and got it.
    auto lines = record(session);
    const auto asked = std::count(lines.begin(), lines.end(), c.asked);
    EXPECT_GE(asked, 3) << join(lines);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("cast_select_sources ", 0) == 0; }),
              asked)
        << join(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.started), asked) << join(lines);
  }
}

}  // namespace
}  // namespace ombrel::windows
