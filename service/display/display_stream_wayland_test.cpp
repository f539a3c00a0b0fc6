// The service program's "--display-selftest" on a private headless sway
// desktop: the screen comes through the ScreenCast portal and PipeWire, the
// receiving peer in the process decodes it; a portal back-end that goes away
// mid-stream is an interruption the capture recovers from.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "tests/support/wayland_session.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::WaylandSession;

// Keeps the desktop changing (the compositor sends pictures of changes
// only): the background switches between two colours until it is dropped.
class Painter {
 public:
  explicit Painter(WaylandSession& session)
      : child_(session.start({"sh", "-c",
                              "while :; do for c in '#204080' '#804020'; do swaymsg -q output " + session.outputName() +
                                  " bg \"$c\" solid_color; sleep 0.1; done; done"})) {}

 private:
  std::unique_ptr<ChildProcess> child_;
};

json report(ChildProcess& service) {
  auto out = service.stdoutText();
  return json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

std::unique_ptr<ChildProcess> selftest(WaylandSession& session, const std::string& seconds,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--display-selftest",
                                     seconds, "--display-codecs", "H264"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return session.start(arguments);
}

class DisplayStreamWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
    session_ = std::make_unique<WaylandSession>();
    painter_ = std::make_unique<Painter>(*session_);
  }
  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<Painter> painter_;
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
  EXPECT_TRUE(report(*service).is_object()) << service->stdoutText();
}

}  // namespace
}  // namespace ombrel::display
