// Remote input in a Wayland session whose compositor has no wlroots virtual
// devices (as GNOME's and Plasma's), through the desktop's RemoteDesktop
// portal: the real xdg-desktop-portal, on a private session bus, with a
// back-end of the tests' own that writes down the input calls it gets. The
// input runs in a probe program as the session's user: the portal sees its
// callers' processes, as it would see the service's.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::WaylandSession;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.ombreltest";
constexpr const char* kBothInterfaces = "org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.ScreenCast;";

WaylandSession::Options portalDesktop(const std::vector<std::string>& backendOptions, const std::string& interfaces) {
  WaylandSession::Options options;
  WaylandSession::PortalBackend backend;
  backend.command = {std::string(OMBREL_BIN_DIR) + "/../tests/fake-remote-desktop-portal", "--name", kBackendName};
  backend.command.insert(backend.command.end(), backendOptions.begin(), backendOptions.end());
  backend.busName = kBackendName;
  backend.interfaces = interfaces;
  options.portalBackend = backend;
  return options;
}

// A desktop of the portal alone, and a display stream's input on it.
class PortalDesk {
 public:
  explicit PortalDesk(const std::vector<std::string>& backendOptions = {},
                      const std::string& interfaces = kBothInterfaces)
      : session(portalDesktop(backendOptions, interfaces)),
        probe_(session.start({std::string(OMBREL_BIN_DIR) + "/../tests/display-input-probe"}, {}, true)) {}

  void send(const json& message) { probe_->writeStdin(message.dump() + "\n"); }
  // Waits until the input applied everything sent so far.
  bool drain() {
    probe_->writeStdin("drain\n");
    return probe_->waitForStdout("drained " + std::to_string(++drained_) + "\n").has_value();
  }
  // The next display stream's input in place of this one's.
  void restart() { probe_->writeStdin("restart\n"); }
  // Why the desktop's injector cannot be made ("ok" when it can).
  std::string injector() {
    probe_->writeStdin("injector\n");
    if (!probe_->waitForStdout("injector ")) return "no answer";
    std::string out = probe_->stdoutText();
    auto at = out.rfind("injector ");
    return out.substr(at + 9, out.find('\n', at) - at - 9);
  }
  // The service's log.
  std::string log() { return probe_->stderrText(); }
  std::string tokenFile() const {
    return session.home() + "/.local/share/dev.brevant.ombrel/remote-desktop-restore-token";
  }

  // What the back-end wrote down, one line each.
  std::vector<std::string> record() {
    std::vector<std::string> lines;
    std::istringstream text(session.daemon(WaylandSession::Daemon::portalBackend).stdoutText());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // The input calls it got.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& line : record())
      if (line.rfind("pointer_", 0) == 0 || line.rfind("keyboard_", 0) == 0) out.push_back(line);
    return out;
  }
  bool recorded(const std::string& line) {
    auto lines = record();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  WaylandSession session;

 private:
  std::unique_ptr<testing::ChildProcess> probe_;
  int drained_ = 0;
};

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(DisplayInputThroughThePortal, PointerWheelTextAndKeysReachThePortalInOrder) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  PortalDesk desk;
  // Points of the portal's one 1920x1080 screen (stream node 57); buttons
  // and keys as Linux input codes; text as key syms.
  struct Case {
    json message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{{"type", "hover"}, {"u", 0.25}, {"v", 0.75}}, {"pointer_motion_absolute 57 480 809"}},
      {{{"type", "pointer"}, {"action", "down"}, {"u", 1.0}, {"v", 0.0}},
       {"pointer_motion_absolute 57 1919 0", "pointer_button 272 1"}},
      {{{"type", "pointer"}, {"action", "up"}, {"u", 1.0}, {"v", 0.0}}, {"pointer_button 272 0"}},
      {{{"type", "pointer"}, {"action", "down"}, {"button", "right"}, {"u", 1.0}, {"v", 0.0}}, {"pointer_button 273 1"}},
      {{{"type", "pointer"}, {"action", "up"}, {"button", "right"}, {"u", 1.0}, {"v", 0.0}}, {"pointer_button 273 0"}},
      {{{"type", "pointer"}, {"action", "middle_click"}, {"u", 0.5}, {"v", 0.5}},
       {"pointer_motion_absolute 57 960 540", "pointer_button 274 1", "pointer_button 274 0"}},
      // Whole wheel notches: positive dy turns the wheel up, as on X.
      {{{"type", "scroll"}, {"u", 0.5}, {"v", 0.5}, {"dx", 0}, {"dy", 40}}, {"pointer_axis_discrete 0 -1"}},
      {{{"type", "scroll"}, {"u", 0.5}, {"v", 0.5}, {"dx", 0}, {"dy", -80}},
       {"pointer_axis_discrete 0 1", "pointer_axis_discrete 0 1"}},
      {{{"type", "scroll"}, {"u", 0.5}, {"v", 0.5}, {"dx", 40}, {"dy", 0}}, {"pointer_axis_discrete 1 -1"}},
      // A click that leaves the pointer where it was.
      {{{"type", "pointer_click"}, {"u", 0.0}, {"v", 0.0}},
       {"pointer_motion_absolute 57 0 0", "pointer_button 272 1", "pointer_button 272 0",
        "pointer_motion_absolute 57 960 540"}},
      // Text goes as key syms, whatever the desktop's layout.
      {{{"type", "text"}, {"text", "h\xc3\xa9\n"}},
       {"keyboard_keysym 0x68 1", "keyboard_keysym 0x68 0", "keyboard_keysym 0xe9 1", "keyboard_keysym 0xe9 0",
        "keyboard_keysym 0xff0d 1", "keyboard_keysym 0xff0d 0"}},
      // A named key with a modifier: Shift (42) held over A (30).
      {{{"type", "key"}, {"key", "a"}, {"modifiers", {"shift"}}},
       {"keyboard_keycode 42 1", "keyboard_keycode 30 1", "keyboard_keycode 30 0", "keyboard_keycode 42 0"}},
      // Physical keys by their USB usages: Control (29) held over C (46).
      {{{"type", "hid_key"}, {"usage", 224}, {"down", true}}, {"keyboard_keycode 29 1"}},
      {{{"type", "hid_key"}, {"usage", 6}, {"down", true}}, {"keyboard_keycode 46 1"}},
      {{{"type", "hid_key"}, {"usage", 6}, {"down", false}}, {"keyboard_keycode 46 0"}},
      {{{"type", "hid_key"}, {"usage", 224}, {"down", false}}, {"keyboard_keycode 29 0"}},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    desk.send(c.message);
    ASSERT_TRUE(desk.drain()) << desk.log();
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_TRUE(eventually([&] { return desk.calls() == expected; }))
        << c.message << "\nexpected:\n" << join(expected) << "got:\n" << join(desk.calls()) << desk.log() << desk.session.logs();
  }
  // One session with the keyboard and the pointer, and the screen on it.
  auto record = desk.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "select_devices 3 new"), 1) << join(record);
  EXPECT_EQ(std::count(record.begin(), record.end(), "select_sources"), 1) << join(record);
}

TEST(DisplayInputThroughThePortal, ASessionTheDesktopClosesEndsInputUntilTheNextStreamAsksAgain) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  PortalDesk desk;
  const json hover{{"type", "hover"}, {"u", 0.0}, {"v", 0.0}};
  desk.send(hover);
  ASSERT_TRUE(desk.drain()) << desk.log();
  ASSERT_TRUE(eventually([&] { return desk.calls().size() == 1; })) << join(desk.record()) << desk.log();
  // Debian 12's portal (1.16) has version 1 of the remote desktop, which
  // keeps nothing: no token, and the person is asked at every session.
  EXPECT_TRUE(eventually([&] { return desk.log().find("portal (version 1;") != std::string::npos; })) << desk.log();
  EXPECT_TRUE(testing::readTextFile(desk.tokenFile()).empty()) << desk.log();

  desk.session.daemon(WaylandSession::Daemon::portalBackend).writeStdin("close\n");
  ASSERT_TRUE(eventually([&] { return desk.recorded("closed"); }));
  // The input notices at its next message, says so once, and applies nothing more.
  const std::string unavailable = "display: remote input is unavailable: the desktop closed the remote desktop session";
  EXPECT_TRUE(eventually([&] {
    desk.send({{"type", "text"}, {"text", "x"}});
    return desk.drain() && desk.log().find(unavailable) != std::string::npos;
  })) << desk.log();
  desk.send(hover);
  desk.send({{"type", "key"}, {"key", "a"}});
  ASSERT_TRUE(desk.drain());
  std::string log = desk.log();
  EXPECT_EQ(log.find(unavailable), log.rfind(unavailable)) << log;
  EXPECT_EQ(desk.calls().size(), 1u) << join(desk.record());

  // The next stream asks again, and its input goes through.
  desk.restart();
  desk.send(hover);
  ASSERT_TRUE(desk.drain()) << desk.log();
  EXPECT_TRUE(eventually([&] { return desk.calls().size() == 2; })) << join(desk.record()) << desk.log();
  auto record = desk.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "select_devices 3 new"), 2) << join(record);
}

// A session that casts no screen, on a desktop that tells no client its
// outputs' size (here no compositor answers): keys and buttons still go, the
// pointer stays where it is, and the log says why once.
TEST(DisplayInputThroughThePortal, ASessionWithoutAScreenOrADesktopSizeKeepsKeysAndButtons) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  PortalDesk desk({"--no-screens"});
  desk.send({{"type", "hover"}, {"u", 0.25}, {"v", 0.75}});
  desk.send({{"type", "pointer"}, {"action", "down"}, {"u", 0.5}, {"v", 0.5}});
  desk.send({{"type", "pointer"}, {"action", "up"}, {"u", 0.5}, {"v", 0.5}});
  desk.send({{"type", "text"}, {"text", "a"}});
  ASSERT_TRUE(desk.drain()) << desk.log();
  const std::vector<std::string> expected{"pointer_button 272 1", "pointer_button 272 0", "keyboard_keysym 0x61 1",
                                          "keyboard_keysym 0x61 0"};
  EXPECT_TRUE(eventually([&] { return desk.calls() == expected; })) << join(desk.record()) << desk.log();
  const std::string line = "so the pointer is not moved";
  EXPECT_TRUE(eventually([&] { return desk.log().find(line) != std::string::npos; })) << desk.log();
  const std::string log = desk.log();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
  EXPECT_NE(log.find(", no screen)"), std::string::npos) << log;
}

TEST(DisplayInputThroughThePortal, ADesktopWhosePortalGivesNoRemoteInputSaysInputIsUnavailable) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  struct Case {
    const char* desktop;
    std::vector<std::string> backendOptions;
    std::string interfaces;
    std::string reason;
  };
  const Case cases[] = {
      {"no RemoteDesktop portal", {"--no-remote-desktop"}, "org.freedesktop.impl.portal.ScreenCast;",
       "the desktop has no remote desktop portal"},
      {"a RemoteDesktop portal without devices", {"--devices", "0"}, kBothInterfaces,
       "the desktop's remote desktop portal offers no keyboard or pointer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    PortalDesk desk(c.backendOptions, c.interfaces);
    // Why the compositor's own road is closed, then the portal's.
    std::string why = desk.injector();
    EXPECT_NE(why.find("failed: "), std::string::npos) << why;
    EXPECT_NE(why.find("Wayland"), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    for (int i = 0; i < 3; ++i) desk.send({{"type", "pointer"}, {"u", 0.5}, {"v", 0.5}});
    ASSERT_TRUE(desk.drain()) << desk.log();
    // The probe's standard error is read apart from its answers: its log may
    // come in a moment after "drained".
    const std::string line = "display: remote input is unavailable: ";
    EXPECT_TRUE(eventually([&] {
      auto text = desk.log();
      return text.find(line) != std::string::npos && text.find(c.reason) != std::string::npos;
    })) << desk.log();
    const std::string log = desk.log();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_TRUE(desk.calls().empty()) << join(desk.record());
    EXPECT_FALSE(desk.recorded("start")) << join(desk.record());
  }
}

}  // namespace
}  // namespace ombrel::display
