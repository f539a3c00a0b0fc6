// The terminal service client against a JSON-lines stand-in of the terminal
// service on a private Unix socket.
#include "service/assistant/terminal_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "tests/support/fake_terminal_server.hpp"

namespace ombrel::service {
namespace {

using namespace testing;
using nlohmann::json;

struct TerminalServiceTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path socket = dir / "terminals.sock";
  Collector out;
  std::shared_ptr<TerminalService> service =
      TerminalService::create(TerminalEndpoint{socket.string()}, dir / "screenshots", out.emit());

  json errorOf(const json& reply) { return reply.at("error"); }
};

bool isFailure(const json& reply, const std::string& id, const std::string& message, const std::string& code) {
  return reply.value("type", "") == "response" && reply.value("id", "") == id && reply.value("ok", true) == false &&
         reply["error"] == json{{"code", code}, {"message", message}, {"retryable", false}};
}

TEST_F(TerminalServiceTest, RefusesBadRequestsBeforeForwarding) {
  struct Case {
    json request;
    std::string id;
    std::string message;
  };
  std::string longId(129, 'x');
  std::vector<Case> cases{
      {json{{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"operation", "session.snapshot"}, {"params", json::object()}},
       "", "Invalid or duplicate terminal provider request"},
      {json{{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"id", 7}, {"operation", "session.snapshot"}, {"params", json::object()}},
       "", "Invalid or duplicate terminal provider request"},
      {json{{"protocol", "pelk.terminal/1"}, {"type", "request"}, {"id", "a"}, {"operation", "session.snapshot"}, {"params", json::object()}},
       "a", "Invalid or duplicate terminal provider request"},
      {json{{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"id", "b"}, {"operation", "session.snapshot"}, {"params", json::array()}},
       "b", "Invalid or duplicate terminal provider request"},
      {request(longId, "session.snapshot"), longId, "Invalid or duplicate terminal provider request"},
      {request("c", "shell.exec"), "c", "Unknown public terminal provider operation: shell.exec"},
      {request("d", "ombrel.clipboard.paste"), "d", "Unknown clipboard operation"},
      {request("e", "pane.create"), "e", "Mutations require a stable idempotency key"},
      {request("f", "pane.create", json::object(), "   "), "f", "Mutations require a stable idempotency key"},
      {request("g", "pane.create", json::object(), std::string(129, 'k')), "g", "Mutations require a stable idempotency key"},
      {request("h", "pane.create", json::object(), "key\twith-tab"), "h", "Mutations require a stable idempotency key"},
      {request("i", "pane.create", json::object(), "key\u200Bzero-width"), "i", "Mutations require a stable idempotency key"},
      {request("j", "ombrel.tutorial.open", json::object(), "k1"), "j", "Tovindel is missing from Ombrel Desktop"},
  };
  for (const auto& c : cases) service->request(c.request);
  auto replies = out.waitFor(cases.size());
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(isFailure(replies[i], cases[i].id, cases[i].message, "ombrel.invalid_request"))
        << i << ": " << replies[i].dump();

  service->requestBody("[1,2]");
  auto expected = out.waitFor(cases.size() + 1).back();
  EXPECT_TRUE(isFailure(expected, "", "Expected a terminal request object", "ombrel.invalid_request"));
}

TEST_F(TerminalServiceTest, ForwardsWithCurrentMachineAndSessionAndEmitsEveryLine) {
  FakeTerminalServer server(socket);
  server.answer([&](const json& r) -> std::optional<json> {
    if (r["operation"] == "session.events") {
      // A stream opens with a response, then items and an end.
      return json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", r["id"]}, {"ok", true}, {"result", {{"stream_id", "s1"}}}};
    }
    return json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", r["id"]}, {"ok", true}, {"result", {{"n", 1}}}};
  });
  service->request(request("1", "pane.create", {{"machine", "other"}, {"session", "theirs"}, {"cols", 80}}, "k-1"));
  service->request(request("2", "request.cancel", {{"request_id", "zzz"}}));
  service->request(request("3", "ombrel.terminal.size.set", {{"cols", 100}}));
  service->request(request("4", "session.events"));
  out.waitFor(4);
  server.sendLine({{"protocol", "pelk.terminal/2"}, {"type", "stream_item"}, {"stream_id", "s1"}, {"item", {{"x", 1}}}});
  server.sendLine({{"protocol", "pelk.terminal/2"}, {"type", "stream_end"}, {"stream_id", "s1"}});
  server.sendLine({{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", "unknown"}, {"ok", true}, {"result", json::object()}});
  auto replies = out.waitFor(7);
  ASSERT_EQ(replies.size(), 7u);

  auto received = server.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0]["params"], (json{{"machine", "current"}, {"session", "current"}, {"cols", 80}}));
  EXPECT_EQ(received[0]["idempotency_key"], "k-1");
  EXPECT_EQ(received[1]["params"], (json{{"request_id", "zzz"}}));
  EXPECT_EQ(received[2]["params"], (json{{"machine", "current"}, {"session", "current"}, {"cols", 100}}));
  EXPECT_EQ(replies[0]["result"]["n"], 1);
  EXPECT_EQ(replies[4]["type"], "stream_item");
  EXPECT_EQ(replies[5]["type"], "stream_end");
  EXPECT_EQ(replies[6]["id"], "unknown");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(TerminalServiceTest, PendingLimitAndLostConnection) {
  FakeTerminalServer server(socket);
  server.answer([](const json&) { return std::nullopt; });
  for (int i = 0; i < 128; ++i) service->request(request("r" + std::to_string(i), "terminal.wait"));
  service->request(request("one-too-many", "terminal.wait"));
  auto refused = out.waitFor(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(isFailure(refused[0], "one-too-many", "Invalid or duplicate terminal provider request",
                        "ombrel.invalid_request"));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 128; }));

  server.dropConnection();
  auto replies = out.waitFor(1 + 128 + 1);
  ASSERT_EQ(replies.size(), 130u);
  std::set<std::string> lost;
  for (std::size_t i = 1; i < 129; ++i) {
    EXPECT_EQ(replies[i]["error"]["code"], "ombrel.connection_lost");
    EXPECT_EQ(replies[i]["error"]["message"],
              "terminal provider connection closed; in-flight mutation outcomes may be unknown");
    lost.insert(replies[i]["id"].get<std::string>());
  }
  EXPECT_EQ(lost.size(), 128u);
  EXPECT_EQ(replies[129], (json{{"protocol", "pelk.terminal/2"},
                                {"type", "connection_end"},
                                {"message", "terminal provider connection closed; in-flight mutation outcomes may be unknown"}}));

  // The next request opens a new connection.
  server.answer({});
  service->request(request("again", "session.snapshot"));
  auto again = out.waitFor(131);
  EXPECT_EQ(again.back()["ok"], true);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(TerminalServiceTest, DuplicateIdEndsTheConnection) {
  FakeTerminalServer server(socket);
  server.answer([](const json&) { return std::nullopt; });
  service->request(request("a", "terminal.wait"));
  service->request(request("b", "terminal.wait"));
  service->request(request("a", "session.snapshot"));
  auto replies = out.waitFor(3);
  ASSERT_EQ(replies.size(), 3u);
  const std::string message = "Invalid or duplicate terminal provider request";
  std::set<std::string> ids{replies[0]["id"], replies[1]["id"]};
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(isFailure(replies[0], replies[0]["id"], message, "ombrel.connection_lost"));
  EXPECT_EQ(replies[2]["type"], "connection_end");
  EXPECT_EQ(replies[2]["message"], message);
}

TEST_F(TerminalServiceTest, UnansweredRequestTimesOutButWaitsDoNot) {
  service->setResponseTimeout(std::chrono::milliseconds(300));
  FakeTerminalServer server(socket);
  server.answer([](const json&) { return std::nullopt; });
  service->request(request("wait", "terminal.wait"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(out.size(), 0u) << "terminal.wait must not time out";
  service->request(request("snap", "session.snapshot"));
  auto replies = out.waitFor(3);
  ASSERT_EQ(replies.size(), 3u);
  const std::string message = "terminal provider did not respond; refresh state before repeating a mutation";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(replies[i]["error"]["message"], message);
  EXPECT_EQ(replies[2]["type"], "connection_end");
}

TEST_F(TerminalServiceTest, AnsweredRequestDoesNotTimeOut) {
  service->setResponseTimeout(std::chrono::milliseconds(200));
  FakeTerminalServer server(socket);
  service->request(request("snap", "session.snapshot"));
  out.waitFor(1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(TerminalServiceTest, ConfirmedCancelRemovesTheCancelledRequest) {
  FakeTerminalServer server(socket);
  server.answer([](const json& r) -> std::optional<json> {
    if (r["operation"] != "request.cancel") return std::nullopt;
    bool cancel = r["params"]["request_id"] == "w1";
    return json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", r["id"]}, {"ok", true},
                {"result", {{"canceled", cancel}}}};
  });
  service->request(request("w1", "terminal.wait"));
  service->request(request("w2", "terminal.wait"));
  service->request(request("c1", "request.cancel", {{"request_id", "w1"}}));
  service->request(request("c2", "request.cancel", {{"request_id", "w2"}}));
  out.waitFor(2);
  server.dropConnection();
  auto replies = out.waitFor(4);
  ASSERT_EQ(replies.size(), 4u);
  // Only w2, whose cancel was not confirmed, is still pending when the connection drops.
  EXPECT_EQ(replies[2]["id"], "w2");
  EXPECT_EQ(replies[2]["error"]["code"], "ombrel.connection_lost");
  EXPECT_EQ(replies[3]["type"], "connection_end");
}

TEST_F(TerminalServiceTest, BadLinesEndTheConnection) {
  FakeTerminalServer server(socket);
  server.answer([](const json&) { return std::nullopt; });
  service->request(request("x", "terminal.wait"));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
  server.send("[1,2,3]\n");
  auto replies = out.waitFor(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(isFailure(replies[0], "x", "Invalid terminal provider response", "ombrel.connection_lost"));
  EXPECT_EQ(replies[1]["message"], "Invalid terminal provider response");

  service->request(request("y", "terminal.wait"));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 2; }));
  server.send(std::string(TerminalService::maximumLine + 1, 'a'));
  replies = out.waitFor(4);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(isFailure(replies[2], "y", "terminal provider response is too large", "ombrel.connection_lost"));
}

TEST_F(TerminalServiceTest, ForwardedLineLimitIsExact) {
  FakeTerminalServer server(socket);
  auto sized = [&](const std::string& id, std::size_t total) {
    json r = request(id, "terminal.input.write", {{"text", ""}}, "key-" + id);
    json forwarded = r;
    forwarded["params"]["machine"] = "current";
    forwarded["params"]["session"] = "current";
    std::size_t base = forwarded.dump().size() + 1;
    r["params"]["text"] = std::string(total - base, 'x');
    return r;
  };
  service->request(sized("fits", TerminalService::maximumLine));
  service->request(sized("over", TerminalService::maximumLine + 1));
  auto replies = out.waitFor(2, 10s);
  ASSERT_EQ(replies.size(), 2u);
  json fits = replies[0]["id"] == "fits" ? replies[0] : replies[1];
  json over = replies[0]["id"] == "over" ? replies[0] : replies[1];
  EXPECT_EQ(fits["ok"], true) << fits.dump().substr(0, 300);
  EXPECT_TRUE(isFailure(over, "over", "terminal provider request is too large", "ombrel.invalid_request"));
  ASSERT_EQ(server.lineSizes().size(), 1u);
  EXPECT_EQ(server.lineSizes()[0], TerminalService::maximumLine);
}

TEST_F(TerminalServiceTest, ConnectFailureIsARefusalAndTheNextRequestRetries) {
  service->request(request("1", "session.snapshot"));
  auto first = out.waitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(isFailure(first[0], "1", "Could not connect to terminal provider session at " + socket.string(),
                        "ombrel.invalid_request"));
  FakeTerminalServer server(socket);
  service->request(request("2", "session.snapshot"));
  auto second = out.waitFor(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["ok"], true);
}

TEST_F(TerminalServiceTest, SocketPathLengthLimit) {
  // 103 bytes plus the terminating zero fit; 104 do not.
  auto pathOf = [&](std::size_t length) {
    std::string base = (dir / "").string();
    return base + std::string(length - base.size() - 5, 's') + ".sock";
  };
  std::string fits = pathOf(103), tooLong = pathOf(104);
  ASSERT_EQ(fits.size(), 103u);
  FakeTerminalServer server(fits);
  EXPECT_NO_THROW(::close(TerminalEndpoint::open(fits)));
  try {
    TerminalEndpoint::open(tooLong);
    FAIL() << "a 104-byte path was accepted";
  } catch (const TerminalFailure& failure) {
    EXPECT_EQ(failure.description(), "terminal provider socket path is too long");
  }
}

TEST_F(TerminalServiceTest, RefusesATerminalServiceOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ::chmod(dir.path().c_str(), 0711);
  auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  auto path = (shared / "other.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // A listener owned by "nobody".
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    ::chmod(path.c_str(), 0777);
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    ::sleep(10);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto other = TerminalService::create(TerminalEndpoint{path}, dir / "s", out.emit());
  other->request(request("1", "session.snapshot"));
  auto replies = out.waitFor(1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(isFailure(replies[0], "1", "Could not connect to terminal provider session at " + path,
                        "ombrel.invalid_request"));
}

TEST_F(TerminalServiceTest, CloseFailsPendingAndDropsLaterRequests) {
  FakeTerminalServer server(socket);
  server.answer([](const json&) { return std::nullopt; });
  service->request(request("p", "terminal.wait"));
  ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
  service->close();
  service->request(request("late", "session.snapshot"));
  service->request(request("late-bad", "nothing"));
  auto replies = out.waitFor(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(isFailure(replies[0], "p", "Quest control connection closed", "ombrel.connection_lost"));
  EXPECT_EQ(replies[1], (json{{"protocol", "pelk.terminal/2"}, {"type", "connection_end"},
                              {"message", "Quest control connection closed"}}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out.size(), 2u) << out.items().back().dump();
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(TerminalServiceTest, AFloodOfRequestsWaitsForRoomAndIsHandledInOrder) {
  // The first answer holds the service's queue until the test lets it go.
  std::promise<void> letGo;
  auto held = letGo.get_future().share();
  Collector answers;
  auto emitAnswer = answers.emit();
  std::atomic<bool> first{true};
  auto gated = TerminalService::create(TerminalEndpoint{socket.string()}, dir / "screenshots",
                                       [&, held, emitAnswer](const json& object) {
                                         if (first.exchange(false)) held.wait();
                                         emitAnswer(object);
                                       });
  const std::size_t count = TerminalService::maximumQueued + 2;
  std::atomic<int> woken{0};
  bool room = true;
  for (std::size_t i = 0; i < count && room; ++i) {
    gated->request(request("r" + std::to_string(i), "no.such.op"));
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return !first.load(); }));
    }
    room = gated->whenRoom([&] { ++woken; });
  }
  // The queue is full with the first request still being answered.
  EXPECT_FALSE(room);
  EXPECT_EQ(woken.load(), 0);
  letGo.set_value();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  auto replies = answers.waitFor(TerminalService::maximumQueued + 1);
  ASSERT_EQ(replies.size(), TerminalService::maximumQueued + 1);
  for (std::size_t i = 0; i < replies.size(); ++i)
    EXPECT_TRUE(isFailure(replies[i], "r" + std::to_string(i), "Unknown public terminal provider operation: no.such.op",
                          "ombrel.invalid_request"))
        << replies[i].dump();
  EXPECT_TRUE(gated->whenRoom([] {}));
}

TEST_F(TerminalServiceTest, QueuedRequestsAreDroppedOnceTheClientHasGone) {
  FakeTerminalServer server(socket);
  service->request(request("kept", "session.snapshot"));
  ASSERT_EQ(out.waitFor(1).size(), 1u);
  service->dropQueued();
  service->request(request("dropped", "session.snapshot"));
  service->close();
  auto replies = out.waitFor(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["type"], "connection_end");
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(TerminalServiceTest, RequestsThatKeepEndingTheConnectionHoldOneConnectionAtATime) {
  // A busy terminal service: each answer takes a while, so it lets go of a
  // connection some time after the client has ended it.
  FakeTerminalServer server(socket);
  server.answer([](const json& r) -> std::optional<json> {
    std::this_thread::sleep_for(30ms);
    return json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", r["id"]}, {"ok", true}, {"result", json::object()}};
  });
  // The same id again while the first waits for its answer ends the
  // connection; the next request opens another.
  for (int i = 0; i < 16; ++i) service->request(request("x", "session.snapshot"));
  ASSERT_TRUE(eventually([&] { return server.connections() >= 8; })) << server.connections();
  ASSERT_TRUE(eventually([&] {
    auto items = out.items();
    return std::count_if(items.begin(), items.end(), [](const json& j) { return j.value("type", "") == "connection_end"; }) >= 8;
  }));
  EXPECT_EQ(server.mostOpen(), 1u);
}

TEST(TutorialTest, ParametersPointAtTheShippedTutorial) {
  TempDir dir;
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir / "share/ombrel/tutorial");
  std::filesystem::create_directories(dir / "lib/ombrel");
  std::ofstream(bin / "ombrel-runtime") << "#!/bin/sh\n";
  ::chmod((bin / "ombrel-runtime").c_str(), 0755);
  std::ofstream(dir / "share/ombrel/tutorial/ombrel-tutorial.js") << "//\n";
  auto exe = bin / "ombrel-desktop-service";

  EXPECT_THROW(TerminalService::tutorialParameters(json::object(), exe), TerminalFailure);
  std::ofstream(dir / "lib/ombrel/libopentui.so") << "";
  json params = TerminalService::tutorialParameters({{"cols", 120}, {"rows", 40}, {"program", "rm"}}, exe);
  EXPECT_EQ(params, (json{{"cols", 120},
                          {"rows", 40},
                          {"name", "Tovindel"},
                          {"argv", {"/usr/bin/env", "OPENTUI_LIB_PATH=" + (dir / "lib/ombrel/libopentui.so").string(),
                                    (bin / "ombrel-runtime").string(),
                                    (dir / "share/ombrel/tutorial/ombrel-tutorial.js").string()}}}));
}

}  // namespace
}  // namespace ombrel::service
