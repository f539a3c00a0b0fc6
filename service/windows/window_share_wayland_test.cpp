// Window sharing on a private headless sway desktop: its portal
// (xdg-desktop-portal-wlr) shares whole screens only, so the list offers the
// screen through the portal, and each opening of that entry is a share of its
// own with its own track: decoded by the receiving peer of the program's
// "--window-selftest", and by Chromium as the headset.
// And on a desktop whose portal shares single windows (as GNOME's does): the
// real xdg-desktop-portal on a private session bus with PipeWire, and the
// tests' own back-end, which writes down the source types it is asked for and
// casts a moving test pattern of its own through PipeWire (a "window" of
// 1280x720, a "monitor" of 1920x1080). The portal's entry in the list has the
// screen's size, then the size of what it shared; shares of a desktop where
// nothing moves have their pictures from the start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/chromium_headset.hpp"
#include "platform/portal/screen_cast.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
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

// The program's window self-test on the portal's entry: two shares, one
// closed and opened again on the way, each decoded by the receiving peer on a
// track of its own (at `width` x `height`, when given). `more` adds to a
// failure's message.
void selfTestSharesAreTracksOfTheirOwn(WaylandSession& session, int width = 0, int height = 0,
                                       const std::function<std::string()>& more = [] { return std::string(); }) {
  auto service = session.start({std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--window-selftest", "4",
                                "--window-real", "--window-count", "2", "--window-codecs", "H264"});
  ASSERT_EQ(service->waitExit(std::chrono::seconds(90)), 0)
      << service->stdoutText() << service->stderrText() << more() << session.logs();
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
    if (width > 0) {
      EXPECT_EQ(window.value("width", 0), width) << window;
    }
    if (height > 0) {
      EXPECT_EQ(window.value("height", 0), height) << window;
    }
    mids.insert(window.value("mid", ""));
  }
  EXPECT_EQ(mids.size(), report["windows"].size()) << "one track each: " << report;
}

TEST(WindowShareWayland, EachOpeningOfThePortalsEntryIsATrackOfItsOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  WaylandSession session;
  auto painter = session.keepChanging();
  selfTestSharesAreTracksOfTheirOwn(session);
}

// A window share session in a relay process, as the desktop's user (its
// portal serves no one else), with Chromium as its headset.
struct RelayedHeadset {
  explicit RelayedHeadset(WaylandSession& session)
      : relay(session.start({std::string(OMBREL_BIN_DIR) + "/../tests/window-share-relay"}, {}, true)),
        reader([this] {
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
        }),
        headset(browser, [this](const json& message) { handle(message); }, sent) {}
  ~RelayedHeadset() {
    handle({{"type", "window_stop"}});
    relay->closeStdin();
    EXPECT_TRUE(relay->waitExit(std::chrono::seconds(30)).has_value());
    reading = false;
    reader.join();
  }
  void handle(const json& message) { relay->writeStdin(message.dump() + "\n"); }
  // Whether `count` tracks decoded at least three frames each, `width` wide.
  bool decoded(size_t count, int width) {
    return headset.until(
        [&] {
          if (headset.tracks.size() != count) return false;
          size_t live = 0;
          for (auto& [mid, id] : headset.tracks.items()) {
            auto track = headset.trackOf(id.get<uint32_t>());
            if (track && track->value("frames", 0) >= 3 && track->value("width", 0) == width) ++live;
          }
          return live == count;
        },
        std::chrono::seconds(60));
  }

  std::unique_ptr<ombrel::testing::ChildProcess> relay;
  testing::SentMessages sent;
  std::atomic<bool> reading{true};
  std::thread reader;
  ombrel::testing::BrowserHarness browser;
  testing::ChromiumHeadset headset;
};

// Chromium, as the headset, decodes each share's track: two openings of the
// portal's list entry `entry`, at the portal's `width`.
void sharesReachChromium(WaylandSession& session, uint32_t entry, int width) {
  RelayedHeadset relayed(session);
  relayed.handle({{"type", "window_list"}});
  auto list = relayed.sent.waitType("window_list");
  EXPECT_TRUE(list) << relayed.relay->stderrText();
  bool offered = false;
  if (list)
    for (auto& w : (*list)["windows"]) offered = offered || w["window"] == entry;
  EXPECT_TRUE(offered) << (list ? list->dump() : "no list");

  json open = {{"type", "window_open"}, {"window", entry}, {"codecs", {"H264"}}, {"fps", 30}, {"unfocused_fps", 30}};
  relayed.handle(open);
  relayed.handle(open);
  EXPECT_TRUE(relayed.decoded(2, width)) << relayed.headset.decoded().dump() << " tracks "
                                         << relayed.headset.tracks.dump() << relayed.relay->stderrText();
  auto opened = relayed.sent.ofType("window_opened");
  EXPECT_EQ(opened.size(), 2u);
  if (opened.size() == 2) {
    EXPECT_NE(opened[0]["window"], opened[1]["window"]);
    EXPECT_GE(opened[0]["window"].get<uint32_t>(), kFirstPortalShare);
  }
}

// An X program under the desktop's XWayland: its window is listed by its
// title beside the portal's entry, shared, and Chromium decodes it, on a
// desktop where nothing else moves.
TEST(WindowShareWayland, AnXProgramsWindowThroughXWaylandIsListedSharedAndDecoded) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::hasXWayland()) GTEST_SKIP() << "needs XWayland (scripts/setup.sh installs it)";
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  WaylandSession::Options options;
  options.xwayland = true;
  WaylandSession session(options);
  ASSERT_FALSE(session.xDisplay().empty());
  auto xterm = session.start({"xterm", "-geometry", "80x24", "-title", "Ombrel XWayland window", "-e", "sh", "-c",
                              "echo shared through XWayland; sleep 600"});
  RelayedHeadset relayed(session);
  std::optional<json> entry;
  ASSERT_TRUE(eventually(
      [&] {
        const size_t from = relayed.sent.size();
        relayed.handle({{"type", "window_list"}});
        auto list = relayed.sent.waitType("window_list", from);
        if (!list) return false;
        for (auto& w : (*list)["windows"])
          if (w.value("title", "") == "Ombrel XWayland window") entry = w;
        return entry.has_value();
      },
      std::chrono::seconds(60)))
      << xterm->stderrText() << relayed.relay->stderrText();
  EXPECT_GT(entry->value("point_width", 0), 100) << *entry;
  EXPECT_GT(entry->value("point_height", 0), 100) << *entry;
  EXPECT_EQ(entry->value("app", ""), "XTerm") << *entry;

  relayed.handle({{"type", "window_open"}, {"window", (*entry)["window"]}, {"codecs", {"H264"}}, {"fps", 30}});
  auto opened = relayed.sent.waitType("window_opened");
  ASSERT_TRUE(opened) << relayed.relay->stderrText();
  EXPECT_EQ((*opened)["window"], (*entry)["window"]);
  ASSERT_TRUE(relayed.decoded(1, (*opened)["width"].get<int>()))
      << relayed.headset.decoded().dump() << " tracks " << relayed.headset.tracks.dump() << relayed.relay->stderrText();
  // The picture is the terminal's: mostly its white background.
  auto track = relayed.headset.trackOf((*entry)["window"].get<uint32_t>());
  ASSERT_TRUE(track);
  EXPECT_GT(track->value("r", 0.0), 180) << *track;
  EXPECT_GT(track->value("g", 0.0), 180) << *track;
  EXPECT_GT(track->value("b", 0.0), 180) << *track;
}

TEST(WindowShareWayland, PortalSharesReachChromiumAsTracksOfTheirOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  WaylandSession session;
  auto painter = session.keepChanging();
  sharesReachChromium(session, kPortalScreenEntry, 1920);
}

// A desktop whose portal shares single windows (the tests' own portal
// back-end, whose "window" is a moving pattern of 1280x720 cast through
// PipeWire): each window chosen there reaches Chromium as a track of its own.
TEST(WindowShareWayland, PortalWindowSharesReachChromiumAsTracksOfTheirOwn) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (auto what = ombrel::testing::BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
  WaylandSession session(castingDesktop(portal::kWindowSource | portal::kMonitorSource));
  sharesReachChromium(session, kPortalWindowEntry, 1280);
  auto lines = record(session);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cast_select_sources 2"), 2) << join(lines);
}

// The list's portal entry, `entry` ("point_width" x "point_height"), before
// and after one share of it, as a relay session answers.
struct EntrySizes {
  std::pair<int, int> before, after;
  std::string log;
};
EntrySizes portalEntrySizes(WaylandSession& session, uint32_t entry) {
  EntrySizes sizes;
  auto relay = session.start({std::string(OMBREL_BIN_DIR) + "/../tests/window-share-relay"}, {}, true);
  auto listed = [&](size_t nth) -> std::pair<int, int> {
    std::istringstream lines(relay->stdoutText());
    size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
      auto message = json::parse(line, nullptr, false);
      if (!message.is_object() || message.value("type", "") != "window_list" || ++seen != nth) continue;
      for (const auto& w : message["windows"])
        if (w.value("window", 0u) == entry) return {w.value("point_width", 0), w.value("point_height", 0)};
    }
    return {0, 0};
  };
  relay->writeStdin(json{{"type", "window_list"}}.dump() + "\n");
  if (!relay->waitForStdout("\"window_list\"")) return sizes;
  sizes.before = listed(1);
  relay->writeStdin(json{{"type", "window_open"}, {"window", entry}, {"codecs", {"H264"}}}.dump() + "\n");
  if (relay->waitForStdout("\"window_opened\"", std::chrono::seconds(60))) {
    relay->writeStdin(json{{"type", "window_list"}}.dump() + "\n");
    if (eventually([&] { return listed(2).first != 0; })) sizes.after = listed(2);
  }
  relay->writeStdin(json{{"type", "window_stop"}}.dump() + "\n");
  relay->closeStdin();
  relay->waitExit(std::chrono::seconds(30));
  sizes.log = relay->stdoutText() + relay->stderrText();
  return sizes;
}

TEST(WindowShareWayland, ThePortalsEntryHasTheScreensSizeAndThenTheSizeItShared) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  {
    SCOPED_TRACE("sway on a 2560x1440 output, whose portal shares the screen");
    WaylandSession::Options options;
    options.width = 2560;
    options.height = 1440;
    WaylandSession session(options);
    auto sizes = portalEntrySizes(session, kPortalScreenEntry);
    EXPECT_EQ(sizes.before, std::make_pair(2560, 1440)) << sizes.log;
    EXPECT_EQ(sizes.after, std::make_pair(2560, 1440)) << sizes.log;
  }
  {
    // No compositor says a size there: the entry says 1920x1080 until it
    // shared the portal's window of 1280x720.
    SCOPED_TRACE("a portal that shares windows");
    WaylandSession session(castingDesktop(portal::kWindowSource | portal::kMonitorSource));
    auto sizes = portalEntrySizes(session, kPortalWindowEntry);
    EXPECT_EQ(sizes.before, std::make_pair(1920, 1080)) << sizes.log;
    EXPECT_EQ(sizes.after, std::make_pair(1280, 720)) << sizes.log;
  }
}

// A desktop on which nothing moves: every share of the portal's screen has
// its pictures from the start, ten self-tests in a row (three shares each).
TEST(WindowShareWayland, SharesOfAStillDesktopHaveTheirPictures) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  WaylandSession session;
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    selfTestSharesAreTracksOfTheirOwn(session, 1920, 1080);
    if (HasFatalFailure()) return;
  }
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

    // Two shares of it, one closed and opened again on the way.
    selfTestSharesAreTracksOfTheirOwn(session, c.width, c.height, [&] { return join(record(session)); });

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
