#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/core/supervisor/service.hpp"
#include "app/core/supervisor/service_files.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

namespace ombrel_desktop::service {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel_desktop::testing::fakeServiceProgram;
using ombrel_desktop::testing::PrivateRunFolder;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FAKE_SERVICE_MODE");
    ::unsetenv("FAKE_SERVICE_DISPLAY_MODE");
  }
  void TearDown() override {
    shutdown_all(services_, true);
    ::unsetenv("FAKE_SERVICE_MODE");
    ::unsetenv("FAKE_SERVICE_DISPLAY_MODE");
  }

  std::shared_ptr<Service> make(bool detached, std::vector<std::string> args = {}) {
    ServiceConfig config;
    config.program = fakeServiceProgram();
    config.args = std::move(args);
    config.name = detached ? "ombrel-streamer" : "ombrel-desktop-service";
    config.detached = detached;
    config.independent = detached;
    config.attached = !detached;
    if (detached) config.legacyName = "ombrel-display";
    auto service = Service::create(std::move(config), log_);
    services_.push_back(service);
    return service;
  }

  void start(const std::shared_ptr<Service>& service) {
    // The service's threads may still report a last state after the test
    // has ended (a stop is reported once the process is gone): what they
    // report to is shared with them, not a part of the fixture.
    auto seen = seen_;
    AppHandle app{[seen](int status) { seen->exitStatus = status; }, "/nonexistent/ombrel-desktop"};
    ASSERT_TRUE(service->start(app, [seen](const std::string& name, State state) {
      std::lock_guard guard(seen->lock);
      seen->states.push_back(name + ": " + stateText(state));
    }));
  }

  // Lines of the log whose text contains `needle`.
  std::vector<LogLine> lines(const std::string& needle) const {
    std::vector<LogLine> out;
    for (auto& line : log_->since(0))
      if (line.text.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  bool logged(const std::string& needle, std::chrono::milliseconds timeout = 5s) const {
    return eventually([&] { return !lines(needle).empty(); }, timeout);
  }

  PrivateRunFolder run_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::vector<std::shared_ptr<Service>> services_;
  // What the services told the app: its exit status and their states.
  struct Seen {
    std::atomic<int> exitStatus{-1};
    std::mutex lock;
    std::vector<std::string> states;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(Supervisor, MainInstanceIsTiedToTheAppAndItsOutputIsCaptured) {
  auto service = make(false, {"--port", "7300"});
  start(service);
  ASSERT_TRUE(logged("fake service up"));
  auto snapshot = service->snapshot();
  ASSERT_TRUE(snapshot.pid);
  const std::string pid = std::to_string(*snapshot.pid);
  // The configured arguments in the note, the three extra ones only on the command line.
  auto started = lines("started ombrel-desktop-service");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text, "[Ombrel Desktop] started ombrel-desktop-service (pid " + pid + ") --port 7300");
  EXPECT_EQ(started[0].stream, "app");
  auto up = lines("fake service up");
  EXPECT_EQ(up[0].text, "fake service up --port 7300 --exit-on-stdin-close --parent-pid " + std::to_string(::getpid()));
  EXPECT_EQ(up[0].stream, "stdout");
  EXPECT_EQ(up[0].source, "ombrel-desktop-service");
  ASSERT_TRUE(logged("fake service pid " + pid));
  EXPECT_EQ(lines("fake service pid")[0].stream, "stderr");
  auto pidFile = pid_file_for("ombrel-desktop-service", fakeServiceProgram());
  EXPECT_EQ(readPidFile(*pidFile), *snapshot.pid);
  EXPECT_EQ(service->snapshot().toJson()["state"], "running");

  // A restart request ends the run and starts the next one at once.
  service->restart();
  ASSERT_TRUE(logged("restarting on request"));
  ASSERT_TRUE(eventually([&] { auto s = service->snapshot(); return s.pid && s.pid != snapshot.pid; }));
  // The run ends by the signal, or cleanly when it sees its input close first.
  EXPECT_EQ(lines("; restarting on request").size(), 1u);
  EXPECT_EQ(service->snapshot().restarts, 0u);

  // A clean end of the main instance ends the app.
  ::kill(static_cast<pid_t>(*service->snapshot().pid), SIGTERM);
  ASSERT_TRUE(eventually([&] { return seen_->exitStatus == 0; }));
  EXPECT_TRUE(logged("ombrel-desktop-service ended by signal 15 (SIGTERM); quitting"));
  EXPECT_TRUE(eventually([&] { return service->snapshot().state == State::stopped; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*pidFile); }));
  std::lock_guard guard(seen_->lock);
  EXPECT_EQ(seen_->states.back(), "ombrel-desktop-service: stopped");
}

TEST_F(Supervisor, FailingInstanceIsRestartedWithADoublingDelay) {
  ::setenv("FAKE_SERVICE_MODE", "exit:2", 1);
  const auto runsFile = run_.path() / "runs";
  ::setenv("FAKE_SERVICE_RUNS", runsFile.c_str(), 1);
  auto countRuns = [&] {
    std::ifstream in(runsFile);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  };
  auto service = make(false);
  auto begun = std::chrono::steady_clock::now();
  start(service);
  ASSERT_TRUE(logged("exited with status 2; restarting in 4 s", 15s));
  // 1 + 2 s of delays lie between the first run and the third.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(lines("ombrel-desktop-service exited with status 2; restarting in 1 s").size(), 1u);
  EXPECT_EQ(lines("ombrel-desktop-service exited with status 2; restarting in 2 s").size(), 1u);
  auto snapshot = service->snapshot();
  EXPECT_EQ(snapshot.restarts, 3u);
  EXPECT_EQ(snapshot.last_exit, "exited with status 2");
  EXPECT_EQ(snapshot.state, State::restarting);
  EXPECT_EQ(snapshot.toJson()["pid"], nullptr);
  EXPECT_EQ(snapshot.toJson()["uptime_secs"], nullptr);
  EXPECT_EQ(seen_->exitStatus, -1);

  // Shutdown during the wait ends the supervisor: no further run, the state stays.
  EXPECT_EQ(countRuns(), 3);
  auto before = std::chrono::steady_clock::now();
  shutdown_all({service}, false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the wait is 4 s";
  std::this_thread::sleep_for(200ms);  // a run that should not happen would show by now
  EXPECT_EQ(countRuns(), 3);
  EXPECT_EQ(service->snapshot().state, State::restarting);
  ::unsetenv("FAKE_SERVICE_RUNS");
}

TEST_F(Supervisor, RestartRequestCutsAWaitShort) {
  auto program = fakeServiceProgram();
  ServiceConfig config;
  config.program = program.parent_path() / "missing-program";
  config.name = "ombrel-desktop-service";
  config.attached = true;
  auto service = Service::create(config, log_);
  services_.push_back(service);
  start(service);
  ASSERT_TRUE(logged("cannot start " + config.program.string() + ": No such file or directory"));
  // The waits are 1, 2, then 4 s: a request during the third comes well
  // before its end, even on a busy machine.
  ASSERT_TRUE(eventually([&] { return service->snapshot().restarts == 3; }));
  auto before = std::chrono::steady_clock::now();
  service->restart();
  ASSERT_TRUE(eventually([&] { return service->snapshot().restarts == 4; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
}

TEST_F(Supervisor, ShutdownKillsAnInstanceThatIgnoresSigterm) {
  ::setenv("FAKE_SERVICE_MODE", "stubborn", 1);
  auto service = make(false);
  start(service);
  ASSERT_TRUE(logged("fake service up"));
  uint32_t pid = *service->snapshot().pid;
  auto before = std::chrono::steady_clock::now();
  shutdown_all({service}, false);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
  EXPECT_TRUE(eventually([&] { return service->snapshot().state == State::stopped; }));
  EXPECT_EQ(service->snapshot().last_exit, "ended by signal 9 (SIGKILL)");
}

TEST_F(Supervisor, DisplayInstanceLogsToItsFileAndOutlivesAnAppThatDidNotQuitFromTheMenu) {
  auto service = make(true, {"--display-service"});
  start(service);
  ASSERT_TRUE(logged("fake service up --display-service"));
  uint32_t pid = *service->snapshot().pid;
  // Both streams reach the log through the log file, as "stderr".
  EXPECT_EQ(lines("fake service up")[0].stream, "stderr");
  EXPECT_TRUE(logged("fake service pid " + std::to_string(pid)));
  auto logFile = *log_file_for("ombrel-streamer", fakeServiceProgram());
  auto pidFile = *pid_file_for("ombrel-streamer", fakeServiceProgram());
  std::ifstream in(logFile);
  std::string first;
  std::getline(in, first);
  // It is told the app's pid, as the attached instance is.
  EXPECT_EQ(first, "fake service up --display-service --parent-pid " + std::to_string(::getpid()));
  EXPECT_EQ(readPidFile(pidFile), pid);

  shutdown_all({service}, false);
  EXPECT_TRUE(processExists(pid));
  EXPECT_TRUE(std::filesystem::exists(pidFile));
  EXPECT_EQ(lines("leaving ombrel-streamer (pid " + std::to_string(pid) + ") running; the next start adopts it").size(), 1u);
  // A later forced shutdown (the menu's quit) does stop it.
  shutdown_all({service}, true);
  EXPECT_TRUE(eventually([&] { return !processExists(pid); }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(pidFile); }));
}

TEST_F(Supervisor, DisplayInstanceThatCannotListenNamesTheHeldPort) {
  uint16_t port = ombrel::testing::freePort();
  ::setenv("FAKE_SERVICE_DISPLAY_MODE", ("listen:" + std::to_string(port)).c_str(), 1);
  auto holder = make(true, {"--display-service"});
  // The holder runs under another instance name; a second copy on the port fails.
  start(holder);
  ASSERT_TRUE(logged("fake service up"));
  ::setenv("FAKE_SERVICE_DISPLAY_MODE", "exit:1", 1);
  ServiceConfig config = holder->config();
  config.name = "ombrel-second";
  config.legacyName.reset();
  config.probePort = port;
  auto second = Service::create(config, log_);
  services_.push_back(second);
  start(second);
  ASSERT_TRUE(logged("ombrel-second exited with status 1; restarting in 1 s"));
  EXPECT_EQ(lines("port " + std::to_string(port) + " is held by another process, so ombrel-second can't listen. Stop the other copy.").size(), 1u);
}

TEST_F(Supervisor, LeftoverPidFileOfAnotherProcessIsNeverSignalled) {
  ChildProcess unrelated({.arguments = {"/bin/sleep", "30"}, .environment = {}, .pipeStdin = false, .inChild = {}});
  auto pidFile = *pid_file_for("ombrel-desktop-service", fakeServiceProgram());
  std::ofstream(pidFile) << unrelated.pid() << "\n";
  auto service = make(false);
  start(service);
  ASSERT_TRUE(logged("fake service up"));
  EXPECT_TRUE(lines("left running by a previous instance").empty());
  EXPECT_FALSE(unrelated.waitExit(200ms).has_value());
  EXPECT_TRUE(processExists(static_cast<uint32_t>(unrelated.pid())));
  // The file now names the new run.
  EXPECT_EQ(readPidFile(pidFile), *service->snapshot().pid);
}

}  // namespace
}  // namespace ombrel_desktop::service
