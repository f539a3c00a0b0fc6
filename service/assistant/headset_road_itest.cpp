// Terminal and AI requests of a paired headset through the real service
// program: TLS link relay, main port, the terminal service socket (a JSON-lines
// stand-in), a stand-in cloud API and the runner script.
#include "tests/support/free_port.hpp"
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>
#include <regex>

#include "tests/support/fake_terminal_server.hpp"
#include "tests/fake-ai/fake_ai_server.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ombrel::service::testing::FakeTerminalServer;
using ombrel::testing::ChildProcess;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;
using ombrel::tests::FakeAiServer;

enum : uint8_t {
  kHello = 1, kWelcome = 2, kError = 8, kTerminalRequest = 9, kTerminalReply = 10, kAiRequest = 11,
  kAiResult = 12, kAgentProgress = 16, kAiCancel = 17,
};

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

using ombrel::testing::freePort;

json bodyOf(const ombrel::testing::ServiceFrame& frame) { return json::parse(frame.text()); }

class HeadsetRoad : public ::testing::Test {
 protected:
  ombrel::testing::TempDir dir;
  FakeAiServer provider;
  std::unique_ptr<FakeTerminalServer> terminals;
  std::unique_ptr<ChildProcess> service;
  LinkConfiguration configuration;
  uint16_t mainPort = freePort();
  uint16_t linkPort = 0;
  std::string link() { return dir.path() + "/link"; }
  std::string socketPath() { return dir.path() + "/terminals.sock"; }

  ChildProcess::Options options(std::vector<std::string> extra) {
    ChildProcess::Options o;
    o.arguments = {kService, "--port", std::to_string(mainPort), "--link-port", "0", "--tmux-sync-port", "0",
                   "--no-terminals", "--link-directory", link(), "--terminal-socket", socketPath()};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", dir.path()},
                     {"XDG_DATA_HOME", dir.path() + "/data"},
                     {"OMBREL_SETTINGS_FILE", dir.path() + "/settings.json"},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"},
                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                     {"OMBREL_ANTHROPIC_API_BASE", provider.base()},
                     {"ANTHROPIC_API_KEY", "sk-road"},
                     {"OMBREL_AGENT_BIN", std::string(OMBREL_SOURCE_DIR) + "/service/assistant/testdata/fake-agent.py"},
                     {"AGENT_LOG", dir.path() + "/agent.log"}};
    return o;
  }

  void SetUp() override {
    if (::access(kService.c_str(), X_OK) != 0) GTEST_SKIP() << "the service program is not built";
    terminals = std::make_unique<FakeTerminalServer>(socketPath());
    auto info = ChildProcess(options({"--link-info", "--link-host", "127.0.0.1"}));
    ASSERT_EQ(0, info.waitExit()) << info.stderrText();
    auto out = info.stdoutText();
    configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
    start(options({}));
  }

  // Starts the service (anew) and learns its link port.
  void start(ChildProcess::Options o) {
    service.reset();
    service = std::make_unique<ChildProcess>(std::move(o));
    auto relay = service->waitForStderr("secure connection relay listening on ");
    ASSERT_TRUE(relay) << service->stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
    linkPort = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(service->waitForStderr("listening on port ")) << service->stderrText();
  }

  struct Headset {
    Headset(HeadsetRoad& road, const json& hello) : link(road.linkPort, road.configuration.fingerprint), main(link, 1) {
      EXPECT_TRUE(link.authenticate(road.configuration.token));
      EXPECT_TRUE(main.open());
      send(kHello, 0, hello.dump());
      EXPECT_TRUE(main.waitFor(kWelcome, 5s));
    }
    void send(uint8_t kind, uint32_t id, const std::string& body) { main.send(kind, id, ++sequence, body); }
    HeadsetLink link;
    ServiceChannel main;
    uint32_t sequence = 0;
  };

  std::vector<json> agentLog() {
    std::vector<json> lines;
    std::ifstream in(dir.path() + "/agent.log");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

json terminalRequest(const std::string& id, const std::string& operation, json params = json::object()) {
  return json{{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"id", id}, {"operation", operation},
              {"params", std::move(params)}};
}

TEST_F(HeadsetRoad, TerminalRequestsPendingLimitAndLostService) {
  Headset headset(*this, json::object());
  headset.send(kTerminalRequest, 0, terminalRequest("snap", "session.snapshot").dump());
  auto reply = headset.main.waitFor(kTerminalReply, 5s);
  ASSERT_TRUE(reply) << service->stderrText();
  EXPECT_EQ(reply->id, 0u);
  EXPECT_EQ(bodyOf(*reply)["result"], (json{{"echo", "session.snapshot"}}));
  EXPECT_EQ(terminals->received().at(0)["params"], (json{{"machine", "current"}, {"session", "current"}}));

  terminals->answer([](const json&) { return std::nullopt; });
  for (int i = 0; i < 129; ++i)
    headset.send(kTerminalRequest, 0, terminalRequest("w" + std::to_string(i), "terminal.wait").dump());
  auto refused = headset.main.waitFor(kTerminalReply, 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(bodyOf(*refused)["id"], "w128");
  EXPECT_EQ(bodyOf(*refused)["error"]["code"], "ombrel.invalid_request");
  ASSERT_TRUE(ombrel::service::testing::eventually([&] { return terminals->received().size() == 129; }));

  terminals->dropConnection();  // the terminal service goes away
  std::set<std::string> lost;
  std::optional<json> end;
  while (!end) {
    auto frame = headset.main.waitFor(kTerminalReply, 5s);
    ASSERT_TRUE(frame) << lost.size();
    json body = bodyOf(*frame);
    if (body["type"] == "connection_end") {
      end = body;
    } else {
      EXPECT_EQ(body["error"]["code"], "ombrel.connection_lost");
      lost.insert(body["id"].get<std::string>());
    }
  }
  EXPECT_EQ(lost.size(), 128u);
  EXPECT_EQ((*end)["message"], "terminal provider connection closed; in-flight mutation outcomes may be unknown");
}

TEST_F(HeadsetRoad, AiRequestsAndAgentRuns) {
  Headset headset(*this, json{{"cloud_ai_allowed", true}});
  headset.send(kAiRequest, 5, R"({"transcript":"list files","screen":"$ ","cursor":{"row":0,"col":2}})");
  auto refused = headset.main.waitFor(kError, 5s);
  ASSERT_TRUE(refused) << service->stderrText();
  EXPECT_EQ(refused->id, 5u);
  EXPECT_EQ(bodyOf(*refused)["message"], "Enable sharing for Claude in Ombrel Desktop's AI provider settings first");

  std::ofstream(link() + "/ai-sharing-v1-claude") << "1766000000";
  provider.setReplyText(R"([{"text": "ls -la"}, {"key": "enter"}])");
  headset.send(kAiRequest, 6, R"({"transcript":"list files","screen":"$ ","cursor":{"row":0,"col":2}})");
  auto result = headset.main.waitFor(kAiResult, 10s);
  ASSERT_TRUE(result) << service->stderrText();
  EXPECT_EQ(result->id, 6u);
  EXPECT_EQ(bodyOf(*result), (json{{"keys", {{{"text", "ls -la"}}, {{"key", "enter"}}}}, {"text", "ls -la"},
                                   {"provider", "claude"}, {"model", "claude-sonnet-5-5"}}));
  EXPECT_EQ(provider.requests().at(0).headers.at("x-api-key"), "sk-road");
  // The key never reaches the service's log.
  EXPECT_EQ(service->stderrText().find("sk-road"), std::string::npos);

  headset.send(kAiRequest, 7, R"({"agent":true,"transcript":"progress"})");
  auto progress = headset.main.waitFor(kAgentProgress, 10s);
  ASSERT_TRUE(progress) << service->stderrText();
  EXPECT_EQ(progress->id, 7u);
  EXPECT_EQ(bodyOf(*progress), (json{{"kind", "status"}, {"text", "Looking"}}));
  auto summary = headset.main.waitFor(kAiResult, 10s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(bodyOf(*summary)["summary"], "All done");
  EXPECT_EQ(bodyOf(*summary)["acted"], true);

  headset.send(kAiRequest, 8, R"({"agent":true,"transcript":"wait"})");
  ASSERT_TRUE(ombrel::service::testing::eventually([&] {
    for (const auto& line : agentLog())
      if (line.value("type", "") == "run" && line["prompt"].get<std::string>().find(">wait<") != std::string::npos)
        return true;
    return false;
  }));
  headset.send(kAiCancel, 8, "");
  ASSERT_TRUE(service->waitForStderr("ai 8: agent stopped")) << service->stderrText();
  EXPECT_TRUE(service->stderrText().find("ai 8: cancelled by the headset") != std::string::npos);
  EXPECT_TRUE(ombrel::service::testing::eventually([&] { return agentLog().back().value("type", "") == "cancel"; }));
  // Nothing is sent for the cancelled run.
  EXPECT_FALSE(headset.main.waitFor(kAiResult, 300ms));
}

// Without OMBREL_AGENT_BIN, agent runs go to the package's agent script run by
// Node.js from the search path; a package without the script says the runner
// is missing.
TEST_F(HeadsetRoad, AgentRunsUseThePackagesScriptUnderNode) {
  const std::filesystem::path package = dir.path() + "/package";
  std::filesystem::create_directories(package / "bin");
  std::filesystem::create_directories(package / "share/ombrel");
  const auto program = package / "bin/ombrel-desktop-service";
  std::error_code linked;
  std::filesystem::create_hard_link(kService, program, linked);
  if (linked) std::filesystem::copy_file(kService, program);
  auto o = options({});
  o.arguments[0] = program.string();
  o.environment["OMBREL_AGENT_BIN"] = "";
  start(o);
  ASSERT_FALSE(HasFatalFailure());
  std::ofstream(link() + "/ai-sharing-v1-claude") << "1766000000";
  Headset headset(*this, json{{"cloud_ai_allowed", true}});

  headset.send(kAiRequest, 3, R"({"agent":true,"transcript":"tidy up"})");
  auto missing = headset.main.waitFor(kError, 10s);
  ASSERT_TRUE(missing) << service->stderrText();
  EXPECT_EQ(missing->id, 3u);
  EXPECT_EQ(bodyOf(*missing)["message"],
            "The AI agent runner (ombrel-runtime and ombrel-agent.js) is missing from Ombrel Desktop; reinstall it");

  const auto script = package / "share/ombrel/ombrel-agent.js";
  std::filesystem::copy_file(std::string(OMBREL_SOURCE_DIR) + "/service/assistant/testdata/stand-in-agent.js", script);
  headset.send(kAiRequest, 4, R"({"agent":true,"transcript":"tidy up"})");
  auto progress = headset.main.waitFor(kAgentProgress, 20s);
  ASSERT_TRUE(progress) << service->stderrText();
  EXPECT_EQ(bodyOf(*progress), (json{{"kind", "status"}, {"text", "Running in node"}}));
  auto result = headset.main.waitFor(kAiResult, 10s);
  ASSERT_TRUE(result) << service->stderrText();
  EXPECT_EQ(result->id, 4u);
  json ran = json::parse(bodyOf(*result)["summary"].get<std::string>());
  // The first Node.js on our PATH, which the service's search path starts with.
  std::string node;
  std::string path = std::getenv("PATH");
  for (std::size_t start = 0; node.empty() && start <= path.size();) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string candidate = path.substr(start, end - start) + "/node";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) node = candidate;
    start = end + 1;
  }
  ASSERT_FALSE(node.empty()) << "Node.js is not on PATH";
  EXPECT_EQ(ran["runtime"], std::filesystem::canonical(node).string());
  EXPECT_EQ(ran["script"], script.string());
  EXPECT_EQ(ran["home"], dir.path());
  EXPECT_TRUE(service->stderrText().find("agent runner started: " + node + " " + script.string()) != std::string::npos)
      << service->stderrText();
}

}  // namespace
