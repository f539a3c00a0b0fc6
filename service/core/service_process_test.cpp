// The real service program as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fstream>
#include <regex>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

using ombrel::testing::ChildProcess;
using ombrel::testing::TempDir;
namespace asio = boost::asio;

namespace {

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

// Options that keep every listener on an ephemeral port and terminal sync off.
std::vector<std::string> serviceArguments(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {kService, "--port", "0", "--link-port", "0", "--tmux-sync-port", "0",
                                   "--no-terminals", "--link-directory", dir.path() + "/link"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

ChildProcess::Options withHome(const TempDir& dir, std::vector<std::string> args) {
  ChildProcess::Options o;
  o.arguments = std::move(args);
  // The internet link starts under a parent app: keep it on this machine.
  o.environment = {{"HOME", dir.path()}, {"XDG_DATA_HOME", dir.path() + "/data"}, {"OMBREL_RELAY_HOST", "127.0.0.1:9"}};
  return o;
}

}  // namespace

TEST(ServiceProcess, UsageAndUnknownArguments) {
  TempDir dir;
  {
    ChildProcess help(withHome(dir, {kService, "--port", "9000", "--help"}));
    EXPECT_EQ(0, help.waitExit());
    EXPECT_EQ(0u, help.stdoutText().rfind("usage: ombrel-desktop-service [--port 7273]", 0));
    EXPECT_EQ('\n', help.stdoutText().back());
  }
  {
    ChildProcess bogus(withHome(dir, {kService, "--bogus"}));
    EXPECT_EQ(2, bogus.waitExit());
    EXPECT_EQ("unknown argument --bogus\n", bogus.stderrText());
    EXPECT_EQ("", bogus.stdoutText());
  }
}

TEST(ServiceProcess, StopsOnEachSignalWithOneStopLine) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    ChildProcess service(withHome(dir, serviceArguments(dir)));
    auto listening = service.waitForStderr("listening on port ");
    ASSERT_TRUE(listening) << service.stderrText();
    EXPECT_TRUE(std::regex_match(*listening, std::regex(R"(\[\d\d:\d\d:\d\d\] listening on port \d+)"))) << *listening;
    service.signal(sig);
    service.signal(sig);
    EXPECT_EQ(0, service.waitExit()) << service.stderrText();
    std::string text = service.stderrText();
    std::string line = "stopping (signal " + std::to_string(sig) + ")";
    auto first = text.find(line);
    ASSERT_NE(std::string::npos, first) << text;
    EXPECT_EQ(std::string::npos, text.find(line, first + 1)) << text;
  }
}

TEST(ServiceProcess, StopsWhenStandardInputEnds) {
  TempDir dir;
  ChildProcess service(withHome(dir, serviceArguments(dir, {"--exit-on-stdin-close"})));
  ASSERT_TRUE(service.waitForStderr("listening on port "));
  service.writeStdin("ignored bytes\n");
  usleep(100000);
  EXPECT_FALSE(service.waitExit(std::chrono::milliseconds(100)));
  service.closeStdin();
  EXPECT_EQ(0, service.waitExit());
  EXPECT_NE(std::string::npos, service.stderrText().find("] stopping (Ombrel Desktop exited (stdin closed))"));
}

TEST(ServiceProcess, AClosedStandardInputLeavesTheWatchdogUnavailable) {
  // Started with descriptor 0 closed: the service opens it on /dev/null before
  // anything else takes it, and has no standard input to watch.
  TempDir dir;
  auto options = withHome(dir, serviceArguments(dir, {"--exit-on-stdin-close"}));
  options.pipeStdin = false;
  options.inChild = [] { ::close(STDIN_FILENO); };
  ChildProcess service(options);
  EXPECT_EQ(0, service.waitExit());
  EXPECT_NE(std::string::npos, service.stderrText().find("] stopping (stdin watchdog unavailable)")) << service.stderrText();
}

TEST(ServiceProcess, StopsWhenTheNamedParentIsNotItsParent) {
  TempDir dir;
  ChildProcess::Options sleeper;
  sleeper.arguments = {"/bin/sleep", "30"};
  ChildProcess other(sleeper);
  ChildProcess service(withHome(dir, serviceArguments(dir, {"--parent-pid", std::to_string(other.pid())})));
  EXPECT_EQ(0, service.waitExit());
  EXPECT_NE(std::string::npos,
            service.stderrText().find("stopping (Ombrel Desktop (pid " + std::to_string(other.pid()) + ") already exited)"))
      << service.stderrText();
}

TEST(ServiceProcess, StopsWhenTheParentExits) {
  // The service is started by a shell, which names itself as the parent; the
  // test adopts the orphaned service to read its exit status.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  TempDir dir;
  std::string command;
  for (auto& a : serviceArguments(dir, {"--parent-pid"})) command += "'" + a + "' ";
  command += "$$ & echo pid=$! ; read line; exit 0";
  auto options = withHome(dir, {"/bin/sh", "-c", command});
  ChildProcess shell(options);
  auto pidLine = shell.waitForStdout("pid=");
  ASSERT_TRUE(pidLine);
  pid_t servicePid = std::stoi(pidLine->substr(4));
  ASSERT_TRUE(shell.waitForStderr("listening on port ")) << shell.stderrText();
  usleep(100000);
  std::string shellPid = std::to_string(shell.pid());
  EXPECT_EQ(std::string::npos, shell.stderrText().find("stopping")) << shell.stderrText();
  shell.closeStdin();  // the shell's read ends and the shell exits
  EXPECT_EQ(0, shell.waitExit());
  int status = -1;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(servicePid, &status, WNOHANG) == servicePid) break;
    usleep(10000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    return shell.stderrText().find("stopping (Ombrel Desktop (pid " + shellPid + ") exited)") != std::string::npos;
  })) << shell.stderrText();
}

TEST(ServiceProcess, BusyMainPortIsFatal) {
  TempDir dir;
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(busy.local_endpoint().port());
  auto args = serviceArguments(dir);
  args[2] = port;
  ChildProcess service(withHome(dir, args));
  EXPECT_EQ(1, service.waitExit());
  EXPECT_NE(std::string::npos, service.stderrText().find("] listener failed: ")) << service.stderrText();
}

TEST(ServiceProcess, WritesItsPidFile) {
  TempDir dir;
  std::string pidFile = dir.path() + "/service.pid";
  ChildProcess service(withHome(dir, serviceArguments(dir, {"--link-pid-file", pidFile})));
  ASSERT_TRUE(service.waitForStderr("listening on port "));
  std::ifstream in(pidFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::to_string(service.pid()), text);
  service.signal(SIGTERM);
  EXPECT_EQ(0, service.waitExit());
}
