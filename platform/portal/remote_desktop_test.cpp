// The RemoteDesktop portal's pointer on a session that casts no screen: the
// real xdg-desktop-portal on a private session bus, with the tests' own
// back-end, which writes down the input calls it gets and casts nothing on
// the session (or serves no screen casts at all). The session runs in a
// probe program as the session's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/eventually.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::testing {
namespace {

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.ombreltest";

struct Screenless {
  const char* desktop;
  std::vector<std::string> backendOptions;
  std::string interfaces;
};

WaylandSession::Options screenlessDesktop(const Screenless& kind) {
  WaylandSession::Options options;
  WaylandSession::PortalBackend backend;
  backend.command = {std::string(OMBREL_BIN_DIR) + "/../tests/fake-remote-desktop-portal", "--name", kBackendName};
  backend.command.insert(backend.command.end(), kind.backendOptions.begin(), kind.backendOptions.end());
  backend.busName = kBackendName;
  backend.interfaces = kind.interfaces;
  options.portalBackend = backend;
  return options;
}

std::vector<std::string> pointerCalls(WaylandSession& session) {
  std::vector<std::string> out;
  std::istringstream text(session.daemon(WaylandSession::Daemon::portalBackend).stdoutText());
  for (std::string line; std::getline(text, line);)
    if (line.rfind("pointer_", 0) == 0) out.push_back(line);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(RemoteDesktopPointer, WithoutACastScreenItGoesByStepsFromTheTopLeftCorner) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  const Screenless desktops[] = {
      {"a screen cast portal that casts nothing on the session",
       {"--no-screens"},
       "org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.ScreenCast;"},
      {"no screen cast portal", {}, "org.freedesktop.impl.portal.RemoteDesktop;"},
  };
  struct Case {
    const char* point;
    std::vector<std::string> calls;
  };
  // Each session's first move passes the corner; a point it is at already moves nothing.
  const std::vector<std::vector<Case>> sessions = {
      {
          {"480 810", {"pointer_motion -100000 -100000", "pointer_motion 480 810"}},
          {"1919 0", {"pointer_motion 1439 -810"}},
          {"1919 0", {}},
          {"960.5 540.25", {"pointer_motion -958.5 540.25"}},
          {"0 1079", {"pointer_motion -960.5 538.75"}},
      },
      {
          {"100 200", {"pointer_motion -100000 -100000", "pointer_motion 100 200"}},
      },
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.desktop);
    WaylandSession session(screenlessDesktop(desktop));
    std::vector<std::string> expected;
    for (const auto& moves : sessions) {
      auto probe = session.start({std::string(OMBREL_BIN_DIR) + "/../tests/remote-desktop-probe"}, {}, true);
      ASSERT_TRUE(probe->waitForStdout("}\n")) << probe->stderrText() << session.logs();
      std::string out = probe->stdoutText();
      auto report = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
      ASSERT_TRUE(report.is_object()) << out;
      ASSERT_EQ(report.value("screens", -1), 0) << report.dump() << probe->stderrText();
      EXPECT_EQ(report.value("devices", 0), 3) << report.dump();
      int moved = 0;
      for (const auto& c : moves) {
        probe->writeStdin(std::string(c.point) + "\n");
        ASSERT_TRUE(probe->waitForStdout("moved " + std::to_string(++moved) + "\n")) << probe->stderrText();
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_TRUE(eventually([&] { return pointerCalls(session) == expected; })) << c.point << "\nexpected:\n"
                                                                                   << join(expected) << "got:\n"
                                                                                   << join(pointerCalls(session));
      }
      probe->closeStdin();
      EXPECT_EQ(probe->waitExit(), 0) << probe->stderrText();
      EXPECT_TRUE(probe->stderrText().find("closed") == std::string::npos) << probe->stderrText();
    }
  }
}

}  // namespace
}  // namespace ombrel::testing
