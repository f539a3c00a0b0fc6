// ombrel-desktop as a process: its modes, the single-instance lock, and the
// two supervised service instances across app starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "tests/support/http_client.hpp"
#include "app/core/ipc/ipc.hpp"
#include "app/core/supervisor/service_files.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/sanitizer_options.hpp"

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;

const std::string kApp = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";

class DesktopProcess : public ::testing::Test {
 protected:
  DesktopProcess() {
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
  }
  ~DesktopProcess() override {
    // Whatever a test left running under the private folder ends with it.
    for (const char* name : {"ombrel-streamer", "ombrel-desktop-service"}) {
      for (const auto& program : {fs::path(OMBREL_BIN_DIR) / "ombrel-desktop-service", appDir() / "ombrel-desktop-service"}) {
        auto file = runDir_ / "dev.brevant.ombrel.mac" / (std::string(name) + "-" + service::fnv1a64Hex(program.native()) + ".pid");
        if (auto pid = service::readPidFile(file); pid && service::isOrphanedCopy(*pid, program, "/nonexistent"))
          ::kill(static_cast<pid_t>(*pid), SIGKILL);
      }
    }
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.path()},
            {"XDG_RUNTIME_DIR", runDir_.string()},
            {"XDG_DATA_HOME", home_.path() + "/data"},
            {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
            {"OMBREL_RELAY_HOST", "127.0.0.1:9"}};
  }

  fs::path appDir() const { return fs::path(home_.path()) / "app"; }

  // A copy of the app beside the stand-in service, so the app supervises
  // programs whose behaviour the test chooses.
  std::string appWithFakeService() {
    fs::create_directories(appDir());
    fs::copy_file(kApp, appDir() / "ombrel-desktop", fs::copy_options::overwrite_existing);
    fs::copy_file(testing::fakeServiceProgram(), appDir() / "ombrel-desktop-service", fs::copy_options::overwrite_existing);
    return (appDir() / "ombrel-desktop").string();
  }

  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args,
                                      const std::map<std::string, std::string>& more = {}) {
    args.insert(args.begin(), program);
    auto env = environment();
    for (const auto& [name, value] : more) env[name] = value;
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.arguments = args, .environment = env, .pipeStdin = true, .inChild = {}});
  }

  // The n-th line (from 0) of standard error that contains `needle`.
  static std::optional<std::string> nthLine(ChildProcess& app, const std::string& needle, int n,
                                            std::chrono::milliseconds timeout = 15s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::string text = app.stderrText();
          std::size_t at = std::string::npos, from = 0;
          for (int k = 0; k <= n; ++k) {
            at = text.find(needle, from);
            if (at == std::string::npos) return false;
            from = at + 1;
          }
          auto begin = text.rfind('\n', at);
          begin = begin == std::string::npos ? 0 : begin + 1;
          found = text.substr(begin, text.find('\n', at) - begin);
          return true;
        },
        timeout);
    return found;
  }

  static uint32_t pidIn(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\(pid (\d+)\))"))) return 0;
    return static_cast<uint32_t>(std::stoul(m[1]));
  }

  TempDir home_;
  fs::path runDir_;
};

TEST_F(DesktopProcess, OnlyTheFirstArgumentSelectsAModeAndModesNotBuiltFailClearly) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--terminal"}, "Expected a terminal ID or current."},
      {{"--terminal", "current", "screen"}, "no terminal socket in this environment"},
      {{"--extension-install", "/tmp/x.zip"}, "Invalid arguments to --extension-install."},
      {{"--extension-package", "/tmp/x"}, "Invalid arguments to --extension-package."},
      {{"--extension-resolve", "/tmp/e", "com.example"}, "Invalid arguments to --extension-resolve."},
      {{"--extension-host"}, "Expected a local service port or none."},
  };
  for (const auto& c : cases) {
    auto app = start(kApp, c.args);
    EXPECT_EQ(app->waitExit(), 1) << c.args[0];
    EXPECT_NE(app->stderrText().find(c.message), std::string::npos) << app->stderrText();
  }
  // Later in the line a mode option is just an argument of the tray app, which
  // hands it to the service.
  auto app = start(appWithFakeService(), {"--no-display-service", "--extension-install"});
  EXPECT_TRUE(app->waitForStdout("fake service up --extension-install --tmux-sync --tmux-sync-scope dev.brevant.ombrel.desktop --exit-on-stdin-close --parent-pid"));
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(), 0);
}

// The app's own options are not handed to the real service, which would
// refuse them and be restarted for ever.
TEST_F(DesktopProcess, TheAppsOwnOptionsStayWithTheApp) {
  auto app = start(kApp, {"--no-display-service", "--port", "0", "--link-port", "0", "--tmux-sync-port", "0",
                          "--no-terminals", "--link-directory", home_.path() + "/link"});
  auto started = app->waitForStderr("started ombrel-desktop-service", 20s);
  ASSERT_TRUE(started) << app->stderrText();
  EXPECT_EQ(started->find("--no-display-service"), std::string::npos) << *started;
  ASSERT_TRUE(app->waitForStderr("listening on port ", 20s)) << app->stderrText();
  EXPECT_EQ(app->stderrText().find("unknown argument"), std::string::npos) << app->stderrText();
  EXPECT_EQ(app->stderrText().find("restarting in"), std::string::npos) << app->stderrText();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0);
}

// What an app or install killed in the middle of a write left behind is
// removed at the next start; what a running writer may still use stays.
TEST_F(DesktopProcess, TemporariesOfAKilledRunAreRemovedAtStart) {
  ChildProcess ended({.arguments = {"/bin/true"}, .environment = {}, .pipeStdin = false, .inChild = {}});
  ASSERT_EQ(ended.waitExit(), 0);
  const std::string dead = std::to_string(ended.pid()), alive = std::to_string(::getpid());
  const fs::path keys = fs::path(home_.path()) / ".config/ombrel";
  const fs::path extensions = fs::path(home_.path()) / "extensions";
  const fs::path transpiled = fs::path(home_.path()) / "transpiled";
  const fs::path packs = fs::path(home_.path()) / "data/dev.brevant.ombrel";
  const std::string key(64, 'a');
  fs::create_directories(keys);
  fs::create_directories(transpiled);
  fs::create_directories(packs);
  fs::create_directories(extensions / ".install-a1B2c3" / "lib");
  std::ofstream(extensions / ".install-a1B2c3" / "lib" / "main.js") << "half an extension";
  fs::create_directories(extensions / ".install-toolong1");
  fs::create_directories(extensions / "acme.tools");
  const std::vector<std::pair<fs::path, bool>> planted = {
      {keys / ("openai-api-key.tmp-" + dead + "-12345"), true},
      {keys / ("anthropic-api-key.tmp-" + dead + "-1"), true},
      {keys / ("openai-api-key.tmp-" + alive + "-2"), false},
      {keys / "openai-api-key", false},
      {transpiled / (key + ".tmp-" + dead), true},
      {transpiled / (key + ".tmp-" + alive), false},
      {transpiled / (key + ".js"), false},
      {transpiled / ("notes.tmp-" + dead), false},
      {packs / ("linked-packs.json." + dead + ".tmp"), true},
      {packs / ("linked-packs.json." + alive + ".tmp"), false},
      {packs / ("other.json." + dead + ".tmp"), false},
  };
  for (const auto& [path, removed] : planted) std::ofstream(path) << "sk-secret";
  auto env = environment();
  env["OMBREL_EXTENSIONS_DIRECTORY"] = extensions.string();
  env["OMBREL_TRANSPILE_CACHE"] = transpiled.string();
  ChildProcess app({.arguments = {appWithFakeService(), "--no-display-service"}, .environment = env, .pipeStdin = true, .inChild = {}});
  ASSERT_TRUE(app.waitForStderr("started ombrel-desktop-service")) << app.stderrText();
  EXPECT_TRUE(eventually([&] { return !fs::exists(extensions / ".install-a1B2c3"); }));
  // The kept ones are looked at once every removed one is gone.
  for (const auto& [path, removed] : planted)
    if (removed) EXPECT_TRUE(eventually([&] { return !fs::exists(path); })) << path;
  for (const auto& [path, removed] : planted)
    if (!removed) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(extensions / ".install-toolong1")) << "not a name installs use";
  EXPECT_TRUE(fs::exists(extensions / "acme.tools"));
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(15s), 0);
}

// Every file and folder under `root`, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

// Asked for help, the app prints its own usage and a pointer to the
// service's, and starts, registers or writes nothing, whether or not an app
// runs; a second start asked for the link line prints it as the main
// instance would.
TEST_F(DesktopProcess, HelpIsTheAppsOwnAndChangesNothing) {
  const auto before = filesUnder(home_.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--no-display-service", "--help"}}) {
    auto app = start(kApp, args);
    EXPECT_EQ(app->waitExit(), 0) << args.back();
    const std::string out = app->stdoutText();
    EXPECT_TRUE(out.starts_with("usage: ombrel-desktop [OPTION...]")) << out;
    for (const char* option : {"--display-port PORT", "--no-display-service", "--no-terminals", "--terminal ID|current",
                               "--extension-install PACKAGE FOLDER"})
      EXPECT_NE(out.find(option), std::string::npos) << option;
    EXPECT_TRUE(out.ends_with("For them, see: " + std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service --help\n")) << out;
    EXPECT_EQ(app->stderrText(), "");
  }
  EXPECT_EQ(filesUnder(home_.path()), before) << "the home was changed";

  auto program = appWithFakeService();
  auto first = start(program, {"--no-display-service"});
  ASSERT_TRUE(first->waitForStderr("started ombrel-desktop-service"));
  auto help = start(program, {"--help"});
  EXPECT_EQ(help->waitExit(), 0);
  EXPECT_TRUE(help->stdoutText().starts_with("usage: ombrel-desktop [OPTION...]")) << help->stdoutText();
  auto info = start(program, {"--link-info", "--link-host", "127.0.0.1"}, {{"FAKE_SERVICE_MODE", "exit:0"}});
  EXPECT_EQ(info->waitExit(), 0);
  EXPECT_EQ(info->stdoutText(), "fake service up --link-info --link-host 127.0.0.1 --no-terminals\n");
  EXPECT_EQ(info->stderrText().find("already running"), std::string::npos) << info->stderrText();
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(), 0);
}

// What a run made in the runtime folder goes when it ends: the links socket
// with the app; the display token with the display-streaming instance, which
// keeps it while it runs on after the app.
TEST_F(DesktopProcess, ARunLeavesNoSocketOrTokenBehind) {
  const std::string displayPort = std::to_string(ombrel::testing::freePort());
  const fs::path socket = runDir_ / "dev.brevant.ombrel.desktop.links.sock";
  const fs::path token = runDir_ / ("ombrel-streamer-" + displayPort + ".token");
  auto app = start(kApp, {"--port", "0", "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
                          "--display-port", displayPort, "--display-link-port", "0",
                          "--link-directory", home_.path() + "/link"});
  auto started = app->waitForStderr("started ombrel-streamer");
  ASSERT_TRUE(started) << app->stderrText();
  ASSERT_TRUE(app->waitForStderr("display service: listening on port " + displayPort, 20s)) << app->stderrText();
  EXPECT_TRUE(eventually([&] { return fs::exists(socket) && fs::exists(token); })) << app->stderrText();
  const uint32_t streamer = pidIn(*started);

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0);
  EXPECT_FALSE(fs::exists(socket));
  // With no stream up the instance stops soon after the app, and its token
  // goes with it.
  EXPECT_TRUE(eventually([&] { return !service::processExists(streamer); }, 20s));
  EXPECT_FALSE(fs::exists(token));
  for (const auto& name : filesUnder(runDir_))
    EXPECT_FALSE(name.ends_with(".sock") || name.ends_with(".token")) << name;
}

TEST_F(DesktopProcess, SecondStartLeavesTheRunningAppAlone) {
  auto program = appWithFakeService();
  auto first = start(program, {"--no-display-service"});
  ASSERT_TRUE(first->waitForStderr("started ombrel-desktop-service"));
  auto second = start(program, {"--no-display-service"});
  EXPECT_EQ(second->waitExit(), 0);
  EXPECT_EQ(second->stderrText(), "Ombrel Desktop is already running (dev.brevant.ombrel.desktop).\n");
  EXPECT_EQ(first->stderrText().find("started ombrel-desktop-service", first->stderrText().find("started ombrel-desktop-service") + 1),
            std::string::npos);
  EXPECT_TRUE(fs::exists(runDir_ / "dev.brevant.ombrel.desktop.lock"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(), 0);
  // The lock went with the process; the file stays and is used again.
  auto third = start(program, {"--no-display-service"});
  EXPECT_TRUE(third->waitForStderr("started ombrel-desktop-service"));
}

// A second start given install links says where they went; one whose links
// reach no running app says so and fails.
TEST_F(DesktopProcess, ASecondStartSaysItHandedItsInstallLinksToTheRunningApp) {
  const std::string link = "ombrel-streamer://install?url=https%3A%2F%2Fexample.com%2Fa.ombrel&sha256=" +
                           std::string(64, 'a') + "&name=A";
  {
    // The lock is held, but no app listens for links.
    int fd = ::open((runDir_ / "dev.brevant.ombrel.desktop.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto lost = start(kApp, {link});
    EXPECT_EQ(lost->waitExit(), 1);
    EXPECT_EQ(lost->stderrText(), "Ombrel Desktop is already running (dev.brevant.ombrel.desktop), but the install "
                                  "link could not be handed to it.\n");
    ::close(fd);
  }
  auto program = appWithFakeService();
  auto first = start(program, {"--no-display-service"});
  ASSERT_TRUE(first->waitForStderr("started ombrel-desktop-service"));
  auto one = start(program, {"--no-display-service", link});
  EXPECT_EQ(one->waitExit(), 0);
  EXPECT_EQ(one->stderrText(), "Handed the install link to the running Ombrel Desktop (dev.brevant.ombrel.desktop).\n");
  auto two = start(program, {link, link});
  EXPECT_EQ(two->waitExit(), 0);
  EXPECT_EQ(two->stderrText(), "Handed 2 install links to the running Ombrel Desktop (dev.brevant.ombrel.desktop).\n");
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(), 0);
}

TEST_F(DesktopProcess, DisplayInstanceOutlivesASignalledAppAndIsAdoptedByTheNextStart) {
  auto program = appWithFakeService();
  const std::string port = std::to_string(ombrel::testing::freePort());
  auto first = start(program, {"--display-port", port});
  auto started = first->waitForStderr("started ombrel-streamer");
  ASSERT_TRUE(started) << first->stderrText();
  EXPECT_NE(started->find(") --display-service --display-port " + port), std::string::npos) << *started;
  auto mainLine = first->waitForStderr("started ombrel-desktop-service");
  ASSERT_TRUE(mainLine);
  EXPECT_NE(mainLine->find(") --display-port " + port + " --tmux-sync --tmux-sync-scope dev.brevant.ombrel.desktop"),
            std::string::npos)
      << *mainLine;
  uint32_t streamer = pidIn(*started), mainPid = pidIn(*mainLine);

  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(), 0);
  EXPECT_NE(first->stderrText().find("[Ombrel Desktop] leaving ombrel-streamer (pid " + std::to_string(streamer) +
                                     ") running; the next start adopts it"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return !service::processExists(mainPid); }));
  EXPECT_TRUE(service::processExists(streamer));
  auto pidFile = *service::pid_file_for("ombrel-streamer", appDir() / "ombrel-desktop-service");
  EXPECT_TRUE(eventually([&] { return service::readPidFile(runDir_ / "dev.brevant.ombrel.mac" / pidFile.filename()) == streamer; }));

  auto second = start(program, {"--display-port", port});
  ASSERT_TRUE(second->waitForStderr("[Ombrel Desktop] adopted ombrel-streamer (pid " + std::to_string(streamer) +
                                    "), which an earlier start of this app left running"))
      << second->stderrText();
  ASSERT_TRUE(second->waitForStderr("started ombrel-desktop-service"));
  EXPECT_EQ(second->stderrText().find("started ombrel-streamer"), std::string::npos);

  // When the adopted copy ends, a new one starts at once.
  ::kill(static_cast<pid_t>(streamer), SIGTERM);
  EXPECT_TRUE(second->waitForStderr("[Ombrel Desktop] ombrel-streamer ended; starting it again"));
  EXPECT_TRUE(second->waitForStderr("started ombrel-streamer"));
  second->signal(SIGTERM);
  EXPECT_EQ(second->waitExit(), 0);
}

// The real display-streaming instance knows the app by the pid it is given,
// so an app killed while the instance still starts is missed all the same:
// with no stream up, the instance stops and frees its ports.
TEST_F(DesktopProcess, DisplayInstanceOfAnAppKilledDuringItsStartStops) {
  for (int round = 0; round < 3; ++round) {
    const std::string displayPort = std::to_string(ombrel::testing::freePort());
    auto app = start(kApp, {"--port", "0", "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
                            "--display-port", displayPort, "--link-directory", home_.path() + "/link"});
    auto started = app->waitForStderr("started ombrel-streamer");
    ASSERT_TRUE(started) << app->stderrText();
    app->signal(SIGKILL);
    app->waitExit(15s);
    uint32_t streamer = pidIn(*started);
    EXPECT_TRUE(eventually([&] { return !service::processExists(streamer); }, 30s))
        << "round " << round << ": the display instance (pid " << streamer << ") still runs";
  }
}

TEST_F(DesktopProcess, CommandsReachTheRunningAppOverItsLoopbackBackEnd) {
  auto program = appWithFakeService();
  auto env = environment();
  env["OMBREL_DESKTOP_HTTP_PORT"] = "0";
  ChildProcess app({.arguments = {program, "--display-port", std::to_string(ombrel::testing::freePort())},
                    .environment = env,
                    .pipeStdin = true,
                    .inChild = {}});
  ASSERT_TRUE(app.waitForStderr("started ombrel-streamer"));
  ASSERT_TRUE(app.waitForStderr("started ombrel-desktop-service"));
  // The address with its token is in an owner-only file, not in the output.
  const fs::path urlFile = runDir_ / "dev.brevant.ombrel.desktop.http-url";
  std::string url;
  ASSERT_TRUE(eventually([&] { return fs::exists(urlFile); }));
  std::getline(std::ifstream(urlFile), url);
  EXPECT_EQ(fs::status(urlFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) << url;
  uint16_t port = static_cast<uint16_t>(std::stoul(m[1]));
  const std::string token = m[2];
  EXPECT_EQ(app.stderrText().find(token), std::string::npos);

  namespace http = boost::beast::http;
  auto status = ipc::testing::request(port, http::verb::post, "/ipc/status?token=" + token, R"({"since":0})");
  ASSERT_EQ(status.status, 200) << status.body;
  ASSERT_EQ(status.body["services"].size(), 2u);
  EXPECT_EQ(status.body["services"][0]["name"], "ombrel-desktop-service");
  EXPECT_EQ(status.body["services"][0]["state"], "running");
  EXPECT_EQ(status.body["services"][1]["name"], "ombrel-streamer");
  EXPECT_EQ(status.body["pairing"]["error"].get<std::string>().rfind("connecting to tmux sync: ", 0), 0u);
  uint64_t seen = status.body["logs"].back()["seq"].get<uint64_t>();

  // A restart shows up as new log lines only.
  auto restart = ipc::testing::request(port, http::verb::post, "/ipc/restart_service?token=" + token, R"({"name":null})");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, nullptr);
  ASSERT_TRUE(app.waitForStderr("restarting on request"));
  ipc::Json fresh;
  ASSERT_TRUE(eventually([&] {
    fresh = ipc::testing::request(port, http::verb::post, "/ipc/status?token=" + token,
                                  "{\"since\":" + std::to_string(seen) + "}").body["logs"];
    for (const auto& line : fresh)
      if (line["text"].get<std::string>().find("started ombrel-desktop-service") != std::string::npos) return true;
    return false;
  }));
  EXPECT_GT(fresh[0]["seq"].get<uint64_t>(), seen);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(), 0);
  // Its token died with the app: the address goes with it.
  EXPECT_FALSE(fs::exists(urlFile));
}

TEST_F(DesktopProcess, CrashedMainServiceIsRestartedWithBackOff) {
  const std::string displayPort = std::to_string(ombrel::testing::freePort());
  // The crash is a SIGSEGV sent to the service. In a build with
  // AddressSanitizer its handler would catch it and exit with status 1; the
  // service keeps the signal's own ending here.
  auto app = start(kApp, {"--port", "0", "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
                          "--display-port", displayPort,
                          "--link-directory", home_.path() + "/link"},
                   {{"ASAN_OPTIONS", ombrel::testing::asanOptionsWith("handle_segv=0")}});
  for (int round = 0; round < 3; ++round) {
    auto started = nthLine(*app, "started ombrel-desktop-service", round);
    ASSERT_TRUE(started) << app->stderrText();
    uint32_t pid = pidIn(*started);
    if (round == 0) {
      EXPECT_NE(started->find(") --port 0 --link-port 0 --tmux-sync-port 0 --display-port " +
                              displayPort + " --link-directory " + home_.path() + "/link --no-terminals"),
                std::string::npos)
          << *started;
    }
    // The run is up once its main port listens; then it crashes.
    ASSERT_TRUE(nthLine(*app, "listening on port ", round)) << app->stderrText();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSEGV), 0);
    auto note = nthLine(*app, "ombrel-desktop-service ended by signal 11 (SIGSEGV); restarting in ", round);
    ASSERT_TRUE(note) << app->stderrText();
    EXPECT_NE(note->find("restarting in " + std::to_string(1 << round) + " s"), std::string::npos) << *note;
  }
  ASSERT_TRUE(nthLine(*app, "started ombrel-desktop-service", 3));
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0);
}

}  // namespace
}  // namespace ombrel_desktop
