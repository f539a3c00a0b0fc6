#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>

#include "app/core/ipc/ipc_http.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace http = boost::beast::http;
using testing::request;
using tcp = boost::asio::ip::tcp;

TEST(IpcHttp, CommandsAnswerOnlyWithTheToken) {
  Dispatcher dispatcher({}, appCommands());
  HttpBackEnd backEnd(dispatcher, 0);
  EXPECT_EQ(backEnd.url(), "http://127.0.0.1:" + std::to_string(backEnd.port()) + "/?token=" + backEnd.token());
  EXPECT_EQ(backEnd.token().size(), 48u);
  const std::string token = backEnd.token();
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string contains;
  };
  std::vector<Case> cases = {
      {http::verb::post, "/ipc/status?token=" + token, R"({"since":0})", {}, 200, "Ombrel Desktop"},
      {http::verb::post, "/ipc/status", R"({"since":0})", {{"x-ombrel-token", token}}, 200, "0.1.32"},
      {http::verb::post, "/ipc/status", R"({"since":0})", {}, 403, "token"},
      {http::verb::post, "/ipc/status?token=" + token.substr(1) + "0", R"({"since":0})", {}, 403, "token"},
      {http::verb::post, "/ipc/status?token=", R"({"since":0})", {}, 403, "token"},
      {http::verb::post, "/ipc/status?token=" + token, R"({"since":"0"})", {}, 400, "invalid args `since`"},
      {http::verb::post, "/ipc/status?token=" + token, "{not json", {}, 400, "The arguments are not JSON"},
      {http::verb::post, "/ipc/approve_pairing?token=" + token, R"({"code":"123456"})", {}, 400, "The terminal listener is disabled."},
      {http::verb::post, "/ipc/no_such_command?token=" + token, "{}", {}, 400, "not found"},
      {http::verb::get, "/no-such-page.html?token=" + token, "", {}, 404, "Nothing is served"},
      {http::verb::get, "/common/bridge.js", "", {}, 403, "token"},
  };
  for (const auto& c : cases) {
    auto response = request(backEnd.port(), c.verb, c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_NE(response.body.dump().find(c.contains), std::string::npos) << c.target << " " << response.body;
  }
}

TEST(IpcHttp, PagesAreServedWithTheTokenThenThroughItsCookie) {
  Dispatcher dispatcher({}, appCommands());
  HttpBackEnd backEnd(dispatcher, 0);
  auto first = request(backEnd.port(), http::verb::get, "/classic.html?tool=status&token=" + backEnd.token(), "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.type, "text/html; charset=utf-8");
  EXPECT_NE(first.bytes.find("/tool/tool.js"), std::string::npos);
  EXPECT_NE(first.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
  std::string cookie = first.headers["set-cookie"];
  ASSERT_EQ(cookie.rfind("ombrel-token-" + std::to_string(backEnd.port()) + "=" + backEnd.token() + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  std::string pair = cookie.substr(0, cookie.find(';'));

  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string type;
  };
  std::string wrongPair = pair.substr(0, pair.size() - 1) + (pair.back() == '0' ? "1" : "0");
  std::vector<Case> cases = {
      {"/common/bridge.js", {{"Cookie", "other=1; " + pair}}, 200, "text/javascript; charset=utf-8"},
      {"/tool/tool.css", {{"Cookie", pair}}, 200, "text/css; charset=utf-8"},
      {"/common/bridge.js", {{"Cookie", wrongPair}}, 403, "application/json"},
      {"/common/bridge.js", {{"Cookie", "ombrel-token-1=" + backEnd.token()}}, 403, "application/json"},
      {"/common/../../etc/passwd", {{"Cookie", pair}}, 404, "application/json"},
  };
  for (const auto& c : cases) {
    auto response = request(backEnd.port(), http::verb::get, c.target, "", c.headers);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.type, c.type) << c.target;
  }
}

TEST(IpcHttp, EventsReachTheSocketsOfTheirWindowOnly) {
  namespace websocket = boost::beast::websocket;
  Dispatcher dispatcher({}, appCommands());
  HttpBackEnd backEnd(dispatcher, 0);
  boost::asio::io_context context;
  auto open = [&](const std::string& window, const std::string& token) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(context);
    ws->next_layer().connect({boost::asio::ip::address_v4::loopback(), backEnd.port()});
    ws->handshake("127.0.0.1", "/events?window=" + window + "&token=" + token);
    return ws;
  };
  // Without the token there is no socket.
  EXPECT_THROW(open("main", "0"), boost::system::system_error);
  auto main = open("main", backEnd.token());
  auto viewer = open("viewer", backEnd.token());
  ASSERT_TRUE(ombrel::testing::eventually([] { return events().hasWindow("main") && events().hasWindow("viewer"); }));
  EXPECT_FALSE(events().hasWindow("settings"));
  EXPECT_EQ(emitEvent("viewer", "ghost-recording-stop"), 1u);
  EXPECT_EQ(emitEvent("main", "viewer-closed", Json{{"docked", true}, {"paused", false}, {"ghost", false}}), 1u);
  EXPECT_EQ(emitEvent("settings", "nobody-listens", 1), 0u);
  auto next = [](websocket::stream<tcp::socket>& ws) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return Json::parse(boost::beast::buffers_to_string(buffer.data()));
  };
  EXPECT_EQ(next(*viewer).dump(), R"({"event":"ghost-recording-stop","payload":null})");
  EXPECT_EQ(next(*main).dump(), R"({"event":"viewer-closed","payload":{"docked":true,"paused":false,"ghost":false}})");
  // A payload may quote bytes from outside that are not UTF-8 (a refused
  // install link): they arrive as U+FFFD.
  EXPECT_EQ(emitEvent("main", "packs", Json{{"notice", "\"\x8anstall\" links"}}), 1u);
  EXPECT_EQ(next(*main)["payload"]["notice"], "\"\uFFFDnstall\" links");
  // A page that goes away stops being a window to send to.
  viewer->next_layer().close();
  viewer.reset();
  emitEvent("viewer", "probe");
  EXPECT_TRUE(ombrel::testing::eventually([] {
    emitEvent("viewer", "probe");
    return !events().hasWindow("viewer");
  }));
}

TEST(IpcHttp, ConnectionsOfAnotherUserAreClosedUnanswered) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Dispatcher dispatcher({}, appCommands());
  HttpBackEnd backEnd(dispatcher, 0);
  std::string script =
      "import socket\n"
      "s = socket.create_connection(('127.0.0.1', " + std::to_string(backEnd.port()) + "))\n"
      "s.sendall(b'POST /ipc/status?token=" + backEnd.token() + " HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 11\\r\\n\\r\\n{\"since\":0}')\n"
      "try:\n"
      "    print('answer', len(s.recv(4096)))\n"
      "except ConnectionResetError:\n"
      "    print('answer 0')\n";
  ombrel::testing::ChildProcess other({.arguments = {"/usr/bin/python3", "-c", script},
                                       .environment = {},
                                       .pipeStdin = false,
                                       .inChild = [] {
                                         if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
                                       }});
  EXPECT_EQ(other.waitExit(std::chrono::seconds(10)), 0) << other.stderrText();
  EXPECT_NE(other.stdoutText().find("answer 0"), std::string::npos) << other.stdoutText();
  // The same request from this user is answered.
  auto mine = request(backEnd.port(), http::verb::post, "/ipc/status?token=" + backEnd.token(), R"({"since":0})");
  EXPECT_EQ(mine.status, 200);
}

}  // namespace
}  // namespace ombrel_desktop::ipc
