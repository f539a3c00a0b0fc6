// `ombrel-desktop --terminal`: how the words become one request, and the real
// program driving a real terminal through the terminal service socket.
#include "app/core/terminals/terminal_mode.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "terminal/service/line_client.hpp"
#include "tests/support/terminal_service.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_tmux_sync::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::testing::ChildProcess;
using ombrel::testing::TempDir;

const std::string kApp = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";

struct Outcome {
  int exit = -1;
  std::string out;
  std::string err;
};

// The real program with `--terminal` and `words`; `unset` names variables
// taken out of its environment.
Outcome runTerminal(const std::vector<std::string>& words, const std::map<std::string, std::string>& environment,
                const std::vector<std::string>& unset = {}) {
  std::vector<std::string> args = {kApp, "--terminal"};
  args.insert(args.end(), words.begin(), words.end());
  ChildProcess app({.arguments = args, .environment = environment, .pipeStdin = false, .inChild = [unset] {
                      for (const auto& name : unset) ::unsetenv(name.c_str());
                    }});
  Outcome run;
  run.exit = app.waitExit(std::chrono::seconds(40)).value_or(-1);
  run.out = app.stdoutText();
  run.err = app.stderrText();
  return run;
}

TEST(TerminalCommandLine, WordsBecomeOneRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string operation;
    json params;
    bool mutation;
  };
  const std::vector<Case> cases = {
      {{"t1", "write", "hello", "--text", "hi"}, "terminal.input.write", {{"terminal", "t1"}, {"text", "hi"}}, true},
      {{"t1", "write", "--text", "--text", "x"}, "terminal.input.write", {{"terminal", "t1"}, {"text", "--text"}}, true},
      {{"t1", "keys"}, "terminal.input.keys", {{"terminal", "t1"}, {"keys", json::array()}}, true},
      {{"t1", "keys", "C-c", "Enter"}, "terminal.input.keys", {{"terminal", "t1"}, {"keys", {"C-c", "Enter"}}}, true},
      {{"t1", "screen", "wait", "--pattern", "\\$ $"},
       "terminal.wait",
       {{"terminal", "t1"}, {"pattern", "\\$ $"}, {"timeout_ms", "15000"}},
       false},
      {{"t1", "screen", "wait", "--timeout-ms", "soon", "--pattern", "x"},
       "terminal.wait",
       {{"terminal", "t1"}, {"pattern", "x"}, {"timeout_ms", "soon"}},
       false},
      {{"t1", "screen"}, "terminal.screen.read", {{"terminal", "t1"}}, false},
      {{"t1", "screen", "read"}, "terminal.screen.read", {{"terminal", "t1"}}, false},
      {{"t1", "screen", "anything", "--pattern", "x"}, "terminal.screen.read", {{"terminal", "t1"}}, false},
      {{"t1", "process"}, "terminal.process.get", {{"terminal", "t1"}}, false},
      {{"current", "process", "show"}, "terminal.process.get", {{"terminal", "from-env"}}, false},
      {{"Current", "process", "show"}, "terminal.process.get", {{"terminal", "Current"}}, false},
  };
  auto environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "PELK_TERMINAL_SOCKET") return "/run/terminals.sock";
    if (name == "PELK_TERMINAL_ID") return "from-env";
    return std::nullopt;
  };
  for (const auto& c : cases) {
    auto plan = plan_terminal_call(c.words, environment);
    ASSERT_TRUE(plan.call) << c.words[1] << ": " << plan.error;
    EXPECT_EQ(plan.call->socket, "/run/terminals.sock");
    EXPECT_EQ(plan.call->operation, c.operation) << json(c.words).dump();
    EXPECT_EQ(plan.call->params, c.params) << json(c.words).dump();
    EXPECT_EQ(plan.call->mutation, c.mutation) << json(c.words).dump();
  }
}

// Bad words and a bad environment fail with one line and status 1, before any
// connection: the socket path names a file that does not exist, so a
// connection attempt would have read differently.
TEST(TerminalCommandLine, InvalidCallsFailBeforeConnecting) {
  TempDir dir;
  const std::string missing = dir.path() + "/terminals.sock";
  const std::string usage =
      "expected write --text TEXT, keys KEY..., screen read, screen wait --pattern REGEX, or process show";
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> environment;
    std::vector<std::string> unset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, "Expected a terminal ID or current."},
      {{"t1", "screen", "read"}, {}, {"PELK_TERMINAL_SOCKET"}, "no terminal socket in this environment"},
      {{"current", "screen", "read"},
       {{"PELK_TERMINAL_SOCKET", missing}},
       {"PELK_TERMINAL_ID"},
       "PELK_TERMINAL_ID: environment variable not found"},
      {{"current", "screen", "read"},
       {{"PELK_TERMINAL_SOCKET", missing}, {"PELK_TERMINAL_ID", "t\xff"}},
       {},
       "PELK_TERMINAL_ID: environment variable was not valid unicode"},
      {{"t1"}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, usage},
      {{"t1", "show"}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, usage},
      {{"t1", "write", "hello"}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, "write needs --text"},
      {{"t1", "write", "--text"}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, "write needs --text"},
      {{"t1", "screen", "wait"}, {{"PELK_TERMINAL_SOCKET", missing}}, {}, "wait needs --pattern"},
      {{"t1", "screen", "wait", "--timeout-ms", "5", "--pattern"},
       {{"PELK_TERMINAL_SOCKET", missing}},
       {},
       "wait needs --pattern"},
      {{"t1", "screen", "read"},
       {{"PELK_TERMINAL_SOCKET", missing}},
       {},
       "connect " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto run = runTerminal(c.words, c.environment, c.unset);
    EXPECT_EQ(run.exit, 1) << json(c.words).dump();
    EXPECT_EQ(run.err, c.error + "\n") << json(c.words).dump();
    EXPECT_EQ(run.out, "") << json(c.words).dump();
  }
}

// A listener that takes one connection and closes it unanswered.
TEST(TerminalCommandLine, AServiceThatHangsUpIsAnError) {
  TempDir dir;
  const std::string path = dir.path() + "/terminals.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread server([listener] {
    int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char byte;
    while (::read(peer, &byte, 1) == 1 && byte != '\n') {
    }
    ::close(peer);
  });
  auto run = runTerminal({"t1", "screen", "read"}, {{"PELK_TERMINAL_SOCKET", path}});
  server.join();
  ::close(listener);
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "connection closed\n");
  EXPECT_EQ(run.out, "");
}

// A terminal service over a private ombrel-tmux whose one pane runs `cat -v`.
class RealTerminal : public ::testing::Test {
 protected:
  RealTerminal() : service_("exec cat -v"), line_(service_.socket) {
    first_ = line_.request({{"operation", "session.snapshot"}})["result"]["terminals"][0]["id"];
  }

  Outcome run(const std::vector<std::string>& words, std::map<std::string, std::string> environment = {}) {
    environment["PELK_TERMINAL_SOCKET"] = service_.socket.string();
    return runTerminal(words, environment, environment.count("PELK_TERMINAL_ID") ? std::vector<std::string>{}
                                                                                   : std::vector<std::string>{"PELK_TERMINAL_ID"});
  }

  // The result the program printed: one line of compact JSON.
  static json printed(const Outcome& run) {
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.out.empty());
    if (run.out.empty()) return json();
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    json value = json::parse(run.out);
    EXPECT_EQ(value.dump() + "\n", run.out);
    return value;
  }

  mux_test::Service service_;
  mux_test::LineClient line_;
  std::string first_;
};

TEST_F(RealTerminal, ScriptsWriteKeyWaitAndReadTheScreen) {
  // Each write carries a fresh idempotency key, so the same text twice is
  // typed twice.
  printed(run({first_, "write", "--text", "ab"}));
  printed(run({first_, "write", "--text", "ab"}));
  printed(run({first_, "keys", "enter"}));

  // cat echoes the line back under the line the terminal echoed.
  json waited = printed(run({"current", "screen", "wait", "--pattern", "abab\\s+abab", "--timeout-ms", "10000"},
                            {{"PELK_TERMINAL_ID", first_}}));
  EXPECT_EQ(waited["matched"], true) << waited.dump();

  json screen = printed(run({first_, "screen", "read"}));
  json direct = line_.request({{"operation", "terminal.screen.read"}, {"params", {{"terminal", first_}}}})["result"];
  EXPECT_EQ(screen["cols"], 80);
  EXPECT_EQ(screen["rows"], 24);
  EXPECT_EQ(screen["text"], direct["text"]);
  EXPECT_TRUE(std::regex_search(screen["text"].get<std::string>(), std::regex("abab\\s+abab"))) << screen.dump();
  EXPECT_EQ(printed(run({first_, "screen"}))["text"], screen["text"]);

  // A wait that runs out is an answer, not a failure.
  json missed = printed(run({first_, "screen", "wait", "--pattern", "never-shown", "--timeout-ms", "200"}));
  EXPECT_EQ(missed["matched"], false) << missed.dump();

  for (const auto& words : std::vector<std::vector<std::string>>{{first_, "process", "show"}, {first_, "process"}}) {
    json process = printed(run(words));
    EXPECT_EQ(process["executable"], "cat") << process.dump();
    EXPECT_EQ(process["argv"], (json{"cat", "-v"}));
  }
}

TEST_F(RealTerminal, ServiceErrorsBecomeOneLine) {
  const std::string unknown = first_.substr(0, first_.rfind('_') + 1) + "999";
  struct Case {
    std::vector<std::string> words;
    std::string error;  // a regular expression for the whole line
  };
  const std::vector<Case> cases = {
      {{unknown, "screen", "read"}, "unknown terminal " + unknown},
      {{unknown, "write", "--text", "x"}, "unknown terminal " + unknown},
      {{first_, "screen", "wait", "--pattern", "("}, "terminal\\.wait: pattern: .+ \\(validation\\.invalid\\)"},
      // The empty list the words make is the service's to refuse.
      {{first_, "keys"}, "terminal\\.input\\.keys: keys is a non-empty list \\(validation\\.invalid\\)"},
      {{first_, "keys", "enter", "hyper+q"},
       "terminal\\.input\\.keys: unknown key \"hyper\\+q\" \\(validation\\.invalid\\)"},
  };
  for (const auto& c : cases) {
    auto result = run(c.words);
    EXPECT_EQ(result.exit, 1) << json(c.words).dump();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.error + "\n"))) << result.err;
  }
  // The terminal still answers afterwards.
  printed(run({first_, "screen", "read"}));
}

}  // namespace
}  // namespace ombrel_tmux_sync::host
