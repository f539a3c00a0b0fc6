// The service program's "--display-selftest" on a private headless sway
// desktop: the screen comes through the ScreenCast portal and PipeWire, the
// receiving peer in the process decodes it; a portal back-end that goes away
// mid-stream is an interruption the capture recovers from. A desktop where
// nothing changes still streams from its first second (its portal sends
// pictures only on change), also when WAYLAND_DISPLAY does not name the
// compositor's socket. Where the desktop cannot cast (Debian's own
// portal on a compositor without a GPU, or no PipeWire), the error says why.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/wayland_session.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::WaylandSession;

json report(ChildProcess& service) {
  auto out = service.stdoutText();
  return json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

std::unique_ptr<ChildProcess> selftest(WaylandSession& session, const std::string& seconds,
                                       const std::vector<std::string>& extra = {},
                                       const std::map<std::string, std::string>& environment = {}) {
  std::vector<std::string> arguments{std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--display-selftest",
                                     seconds, "--display-codecs", "H264"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return session.start(arguments, environment);
}

class DisplayStreamWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
    session_ = std::make_unique<WaylandSession>();
    painter_ = session_->keepChanging();
  }
  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<ChildProcess> painter_;
};

TEST_F(DisplayStreamWayland, SelfTestStreamsTheDesktopThroughThePortal) {
  auto service = selftest(*session_, "3");
  ASSERT_EQ(service->waitExit(std::chrono::seconds(60)), 0) << service->stdoutText() << service->stderrText()
                                                           << session_->logs();
  auto result = report(*service);
  ASSERT_TRUE(result.is_object()) << service->stdoutText();
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["codec"], "video/H264") << result;
  EXPECT_EQ(result["width"], 1920) << result;
  EXPECT_EQ(result["height"], 1080) << result;
  EXPECT_GT(result["frames"].get<int>(), 0) << result;
  EXPECT_GT(result["frames_detached"].get<int>(), 0) << result;
  // The person chose once: the portal's token is kept for the next start.
  EXPECT_TRUE(std::filesystem::exists(session_->home() + "/.local/share/dev.brevant.ombrel/screen-cast-restore-token"));
}

TEST_F(DisplayStreamWayland, APortalThatGoesAwayIsAnInterruptionAndTheStreamGoesOn) {
  auto service = selftest(*session_, "10");
  ASSERT_TRUE(service->waitForStderr("screen cast started", std::chrono::seconds(30))) << service->stderrText();
  // The back-end that made the cast dies; the bus starts it again on demand.
  session_->signal(session_->daemon(WaylandSession::Daemon::portalBackend), SIGKILL);
  EXPECT_TRUE(service->waitForStderr("display capture interrupted", std::chrono::seconds(30))) << service->stderrText();
  ASSERT_EQ(service->waitExit(std::chrono::seconds(60)), 0) << service->stdoutText() << service->stderrText();
  auto result = report(*service);
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_GT(result["frames_detached"].get<int>(), 0) << result;
  // The stream was opened again after the interruption.
  auto errors = service->stderrText();
  auto first = errors.find("screen cast started");
  EXPECT_NE(errors.find("screen cast started", first + 1), std::string::npos) << errors;
}

TEST_F(DisplayStreamWayland, WithoutPipeWireTheCaptureIsInterruptedAndStillStopsOnTime) {
  auto service = selftest(*session_, "6");
  ASSERT_TRUE(service->waitForStderr("screen cast started", std::chrono::seconds(30))) << service->stderrText();
  session_->signal(session_->daemon(WaylandSession::Daemon::pipewire), SIGKILL);
  EXPECT_TRUE(service->waitForStderr("display capture interrupted", std::chrono::seconds(30))) << service->stderrText();
  // Openings that wait for a portal without PipeWire give up when the stream
  // stops: the test ends at its time with its report, not killed, not hung.
  auto code = service->waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value()) << service->stderrText();
  EXPECT_LE(*code, 2) << service->stderrText();
  EXPECT_EQ(service->stderrText().find("Sanitizer"), std::string::npos) << service->stderrText();
  EXPECT_TRUE(report(*service).is_object()) << service->stdoutText();
}

}  // namespace
}  // namespace ombrel::display

namespace ombrel::display {
namespace {

// A desktop on which nothing moves: no painter.
class StillDesktopWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
    session_ = std::make_unique<WaylandSession>();
  }
  std::unique_ptr<WaylandSession> session_;
};

TEST_F(StillDesktopWayland, EveryOpeningOfTheCaptureHasTheScreensPictureWithinASecond) {
  // Ten openings in a row against one portal: each stream's first frame
  // comes at once, and it is the desktop's (its background colour, in the
  // stream's BT.601 values).
  auto probe = session_->start({std::string(OMBREL_BIN_DIR) + "/../tests/display-capture-probe", "--openings", "10",
                                "--wait-ms", "5000"});
  ASSERT_EQ(probe->waitExit(std::chrono::seconds(180)), 0) << probe->stdoutText() << probe->stderrText()
                                                           << session_->logs();
  std::istringstream lines(probe->stdoutText());
  int openings = 0;
  for (std::string line; std::getline(lines, line); ++openings) {
    SCOPED_TRACE("opening " + std::to_string(openings + 1));
    auto report = json::parse(line, nullptr, false);
    ASSERT_TRUE(report.is_object()) << line;
    EXPECT_GE(report.value("first_ms", -1), 0) << report;
    EXPECT_LT(report.value("first_ms", -1), 1000) << report;
    EXPECT_NEAR(report.value("y", 0), 101, 6) << report;
    EXPECT_NEAR(report.value("u", 0), 170, 6) << report;
    EXPECT_NEAR(report.value("v", 0), 92, 6) << report;
  }
  EXPECT_EQ(openings, 10) << probe->stdoutText();
  if (HasFailure()) ADD_FAILURE() << probe->stderrText() << session_->logs();
}

TEST_F(StillDesktopWayland, TenSelfTestsInARowStreamTheStillDesktop) {
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto service = selftest(*session_, "2");
    ASSERT_EQ(service->waitExit(std::chrono::seconds(60)), 0) << service->stdoutText() << service->stderrText();
    auto result = report(*service);
    EXPECT_EQ(result["ok"], true) << result;
    EXPECT_GT(result.value("frames", 0), 0) << result;
    EXPECT_GT(result.value("frames_detached", 0), 0) << result;
  }
}

// A service started before the compositor said its socket's name (a user
// service of the log-in): XDG_SESSION_TYPE says Wayland, WAYLAND_DISPLAY is
// not set. The compositor's socket is found in the runtime folder, so every
// opening on the still desktop has its first picture (the portal sends one
// of its own only at its first cast), and the log says which socket it is.
TEST_F(StillDesktopWayland, WithoutWaylandDisplayTheCompositorsSocketIsFound) {
  auto probe = session_->start({std::string(OMBREL_BIN_DIR) + "/../tests/display-capture-probe", "--openings", "3",
                                "--wait-ms", "5000"},
                               {{"WAYLAND_DISPLAY", ""}});
  ASSERT_EQ(probe->waitExit(std::chrono::seconds(120)), 0) << probe->stdoutText() << probe->stderrText();
  std::istringstream lines(probe->stdoutText());
  int openings = 0;
  for (std::string line; std::getline(lines, line); ++openings) {
    SCOPED_TRACE("opening " + std::to_string(openings + 1));
    auto report = json::parse(line, nullptr, false);
    EXPECT_GE(report.value("first_ms", -1), 0) << line;
    EXPECT_LT(report.value("first_ms", -1), 1000) << line;
  }
  EXPECT_EQ(openings, 3) << probe->stdoutText();
  const std::string socket = session_->environment().at("WAYLAND_DISPLAY");
  EXPECT_NE(probe->stderrText().find("WAYLAND_DISPLAY is not set: the compositor's socket " + socket + " in " +
                                     session_->runtimeDirectory()),
            std::string::npos)
      << probe->stderrText();
}

TEST(DisplayStreamWaylandErrors, DebiansOwnPortalOnACompositorWithoutAGpuSaysWhyItCannotCast) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession::Options options;
  options.stockPortal = true;
  WaylandSession session(options);
  auto service = selftest(session, "3");
  ASSERT_EQ(service->waitExit(std::chrono::seconds(60)), 2) << service->stdoutText() << service->stderrText();
  auto result = report(*service);
  EXPECT_EQ(result["ok"], false) << result;
  EXPECT_EQ(result["code"], "failed") << result;
  const std::string message = result.value("message", "");
  EXPECT_NE(message.find("Screen capture did not start: the screen cast portal refused it (Start)"), std::string::npos)
      << message;
  EXPECT_NE(message.find("(Start). The desktop's portal (xdg-desktop-portal-wlr) cannot cast without GPU buffers"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("a newer xdg-desktop-portal-wlr, which casts through shared memory, can"), std::string::npos)
      << message;
}

TEST(DisplayStreamWaylandErrors, WithoutPipeWireTheErrorNamesPipeWire) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  // PipeWire ends, and the portal starts again without it (as at a log-in
  // where PipeWire did not start).
  auto& pipewire = session.daemon(WaylandSession::Daemon::pipewire);
  session.signal(pipewire, SIGKILL);
  ASSERT_TRUE(pipewire.waitExit(std::chrono::seconds(10)).has_value());
  session.restart(WaylandSession::Daemon::portal);
  auto service = selftest(session, "3");
  ASSERT_EQ(service->waitExit(std::chrono::seconds(60)), 2) << service->stdoutText() << service->stderrText() << session.logs();
  auto result = report(*service);
  const std::string message = result.value("message", "");
  EXPECT_NE(message.find("no PipeWire server answers in this session (nothing listens on " +
                         session.runtimeDirectory() + "/pipewire-0)"),
            std::string::npos)
      << result;
  EXPECT_NE(message.find("start PipeWire and WirePlumber (systemctl --user start pipewire wireplumber), then the "
                         "desktop portal again (systemctl --user restart xdg-desktop-portal)"),
            std::string::npos)
      << result;
  EXPECT_EQ(message.find("Host is down"), std::string::npos) << result;
  EXPECT_EQ(message.find("has no screen cast portal"), std::string::npos) << result;
}

}  // namespace
}  // namespace ombrel::display
