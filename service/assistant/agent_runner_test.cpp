// The agent runner child, played by a small script speaking its JSON lines.
#include "service/assistant/agent_runner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/support/fake_terminal_server.hpp"
#include "tests/support/scoped_environment.hpp"

namespace ombrel::service {
namespace {

using namespace testing;
using nlohmann::json;
using ombrel::testing::ScopedEnvironment;

struct AgentRunnerTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<AgentRunner> runner = AgentRunner::create();

  void SetUp() override {
    ::setenv("OMBREL_AGENT_BIN", (std::string(OMBREL_SOURCE_DIR) + "/service/assistant/testdata/fake-agent.py").c_str(), 1);
    ::setenv("AGENT_LOG", (dir / "agent.log").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("CLAUDECODE", "1", 1);
  }
  json message(const std::string& transcript) {
    return json{{"type", "run"}, {"provider", "claude"}, {"model", "claude-sonnet-5-5"},
                {"cwd", dir.path()},
                {"prompt", AiService::prompt(transcript, AiService::Pane{})}};
  }
  std::vector<json> log() {
    std::vector<json> lines;
    std::ifstream in(dir / "agent.log");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::string failureOf(const std::string& transcript) {
    try {
      runner->run(message(transcript), {});
    } catch (const AiService::Failure& failure) {
      return failure.description();
    }
    return "(no failure)";
  }
};

TEST_F(AgentRunnerTest, ProgressAndSummary) {
  // A descriptor some library left inheritable must not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ::setenv("WATCH_FD", std::to_string(stray).c_str(), 1);
  std::vector<json> progress;
  std::string summary = runner->run(message("progress"), [&](const AiAgent::Progress& p) { progress.push_back(p.json()); });
  EXPECT_EQ(summary, "All done");
  EXPECT_EQ(progress, (std::vector<json>{{{"kind", "status"}, {"text", "Looking"}},
                                         {{"kind", "thinking"}, {"text", "Hmm"}},
                                         {{"kind", "step"}, {"text", ""}}}));
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["id"], 1);  // the first run of a runner
  EXPECT_EQ(lines[1]["type"], "run");
  // The child runs in the home folder, without the markers of an enclosing agent.
  EXPECT_EQ(lines[0]["cwd"], dir.path());
  EXPECT_TRUE(lines[0]["claudecode"].is_null());
  EXPECT_EQ(lines[0]["inherited"], false);
  ::close(stray);
  // Its PATH starts with ours, holds no folder twice and no empty entry.
  std::string path = lines[0]["path"];
  std::string ours = std::getenv("PATH");
  EXPECT_EQ(path.rfind(ours.substr(0, ours.find(':')), 0), 0u) << path;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (true) {
    auto colon = path.find(':', start);
    std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(seen.insert(folder).second) << folder;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  EXPECT_TRUE(seen.count(dir.path() + "/.cargo/bin"));
}

TEST_F(AgentRunnerTest, AnswersWithoutTheirFields) {
  EXPECT_EQ(runner->run(message("bare-done"), {}), "");
  EXPECT_EQ(failureOf("bare-error"), "The AI agent failed");
  EXPECT_EQ(failureOf("error"), "boom");
  EXPECT_EQ(runner->run(message("odd-ids"), {}), "float id");
  // One child served all of them.
  int starts = 0;
  for (const auto& line : log()) starts += line.contains("started");
  EXPECT_EQ(starts, 1);
}

TEST_F(AgentRunnerTest, ConcurrentRunsShareTheChild) {
  auto a = std::async(std::launch::async, [&] { return runner->run(message("slow"), {}); });
  auto b = std::async(std::launch::async, [&] { return runner->run(message("echo"), {}); });
  EXPECT_EQ(a.get(), "slow done");
  json echoed = json::parse(b.get());
  auto runA = log();
  std::set<int> ids;
  int starts = 0;
  for (const auto& line : runA) {
    if (line.contains("started")) ++starts;
    if (line.value("type", "") == "run") ids.insert(line["id"].get<int>());
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

TEST_F(AgentRunnerTest, CancelTellsTheChildOnceAndIgnoresItsLateAnswer) {
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return runner->run(message("wait"), {}, stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return log().size() == 2; }));
  stop.request_stop();
  EXPECT_THROW(run.get(), AiService::Cancelled);
  ASSERT_TRUE(eventually([&] { return log().size() == 3; }));
  EXPECT_EQ(log()[2], (json{{"type", "cancel"}, {"id", 1}}));
  // The child's "done" for the cancelled run went nowhere; the runner still serves.
  EXPECT_EQ(runner->run(message("bare-done"), {}), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int cancels = 0;
  for (const auto& line : log()) cancels += line.value("type", "") == "cancel";
  EXPECT_EQ(cancels, 1);

  // A run whose task is already cancelled never reaches the child.
  std::stop_source done;
  done.request_stop();
  EXPECT_THROW(runner->run(message("echo"), {}, done.get_token()), AiService::Cancelled);
}

TEST_F(AgentRunnerTest, ChildExitFailsPendingRunsWithItsReason) {
  auto waiting = std::async(std::launch::async, [&] {
    try {
      runner->run(message("wait"), {});
    } catch (const AiService::Failure& failure) {
      return failure.description();
    }
    return std::string();
  });
  ASSERT_TRUE(eventually([&] { return log().size() == 2; }));
  EXPECT_EQ(failureOf("crash-loud"), "The AI agent runner stopped: second problem");
  EXPECT_EQ(waiting.get(), "The AI agent runner stopped: second problem");
  // The next run starts a new child, with a fresh standard-error tail.
  EXPECT_EQ(failureOf("crash-quiet"), "The AI agent runner stopped: exit status 1");
  EXPECT_EQ(runner->run(message("bare-done"), {}), "");
}

TEST_F(AgentRunnerTest, MissingRunner) {
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  ::setenv("OMBREL_AGENT_BIN", (dir / "not-executable").c_str(), 1);
  EXPECT_EQ(failureOf("echo"),
            "The AI agent runner (ombrel-runtime and ombrel-agent.js) is missing from Ombrel Desktop; reinstall it");
}

// Without OMBREL_AGENT_BIN the runner is the package's agent script, run by
// ombrel-runtime beside the program, else by Node.js on the search path.
TEST_F(AgentRunnerTest, DefaultCommandIsThePackagesScriptUnderItsRuntime) {
  auto executableAt = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
  };
  const auto program = dir / "package/bin/ombrel-desktop-service";
  const auto script = dir / "package/share/ombrel/ombrel-agent.js";
  const auto node = dir / "tools/node";
  executableAt(node);
  ScopedEnvironment environment({{"PATH", (dir / "tools").string()}, {"OMBREL_AGENT_BIN", (dir / "not-there").string()}});
  auto command = [&]() -> std::vector<std::string> {
    auto found = AgentRunner::command(program);
    if (!found) return {};
    std::vector<std::string> line{found->executable};
    line.insert(line.end(), found->arguments.begin(), found->arguments.end());
    return line;
  };
  EXPECT_EQ(command(), std::vector<std::string>{}) << "no agent script in the package";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "// agent\n";
  EXPECT_EQ(command(), (std::vector<std::string>{node.string(), script.string()}));
  executableAt(program.parent_path() / "ombrel-runtime");
  EXPECT_EQ(command(), (std::vector<std::string>{(program.parent_path() / "ombrel-runtime").string(), script.string()}));
}

TEST(AiAgentTest, WorkingDirectoryOfATerminal) {
  TempDir dir;
  auto socket = dir / "t.sock";
  TerminalEndpoint endpoint{socket.string()};
  EXPECT_EQ(AiAgent::workingDirectory(endpoint, "term_1"), std::nullopt);  // nobody listening

  FakeTerminalServer server(socket);
  json result;
  server.answer([&](const json& r) -> std::optional<json> {
    if (r["operation"] != "terminal.process.get") return std::nullopt;
    // Unrelated lines come first; only the matching response counts.
    return json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", r["id"]}, {"ok", true}, {"result", result}};
  });
  result = {{"value", {{"cwd", "/srv/project"}}}};
  EXPECT_EQ(AiAgent::workingDirectory(endpoint, "term_1"), "/srv/project");
  result = {{"foreground_cwd", ""}, {"cwd", "/home/x"}};
  EXPECT_EQ(AiAgent::workingDirectory(endpoint, "term_1"), "/home/x");
  result = {{"foreground_cwd", "/fg"}, {"cwd", "/home/x"}};
  EXPECT_EQ(AiAgent::workingDirectory(endpoint, "term_1"), "/fg");
  result = {{"cwd", 5}};
  EXPECT_EQ(AiAgent::workingDirectory(endpoint, "term_1"), std::nullopt);
  auto request = server.received().back();
  EXPECT_EQ(request["params"], (json{{"machine", "current"}, {"session", "current"}, {"terminal", "term_1"}}));
  EXPECT_EQ(request["id"].get<std::string>().rfind("ombrel-ai-", 0), 0u);
}

TEST(AiAgentTest, TerminalAccessNeedsTheDesktopExecutable) {
  TempDir dir;
  TerminalEndpoint endpoint{"/run/t.sock"};
  auto exe = dir / "ombrel-desktop-service";
  EXPECT_FALSE(AiAgent::terminalAccess(endpoint, exe));
  std::ofstream(dir / "ombrel-desktop") << "#!/bin/sh\n";
  EXPECT_FALSE(AiAgent::terminalAccess(endpoint, exe));
  ::chmod((dir / "ombrel-desktop").c_str(), 0755);
  auto access = AiAgent::terminalAccess(endpoint, exe);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->binary, (dir / "ombrel-desktop").string());
  EXPECT_EQ(access->socket, "/run/t.sock");
}

// The login shell's PATH: a shell that answers is read; one whose start-up
// runs a child past the limit is ended with that child at the limit, and the
// query does not wait for the child.
TEST(AiAgentTest, LoginShellQueryEndsItsWholeGroupAtTheLimit) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    auto path = dir / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  const std::string answers = write("answers.sh", "#!/bin/sh\nprintf '%s' '/opt/a/bin:/usr/bin'\n");
  EXPECT_EQ(AiAgent::askLoginShell(answers, std::chrono::seconds(5)), (std::vector<std::string>{"/opt/a/bin", "/usr/bin"}));

  const auto pidFile = dir / "sleeper.pid";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      // Start-up runs a long child in the foreground.
      {"foreground.sh", "sleep 20 & echo $! > " + pidFile.string() + "; wait\n"},
      // The shell answers but leaves a child holding its output open.
      {"background.sh", "(sleep 20; true) & echo $! > " + pidFile.string() + "; printf '%s' /x; exec sleep 20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    const std::string shell = write(c.name, "#!/bin/sh\n" + c.body);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(AiAgent::askLoginShell(shell, std::chrono::milliseconds(500)).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    // The child went with the group.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string field, name, state;
      gone = !(stat >> field >> name >> state) || state == "Z";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "child " << pid << " still runs";
  }
}

}  // namespace
}  // namespace ombrel::service
