#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/ipc_http.hpp"
#include "app/core/ipc_http_test_client.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace http = boost::beast::http;
using testing::request;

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
      {http::verb::get, "/?token=" + token, "", {}, 404, "Nothing is served"},
  };
  for (const auto& c : cases) {
    auto response = request(backEnd.port(), c.verb, c.target, c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_NE(response.body.dump().find(c.contains), std::string::npos) << c.target << " " << response.body;
  }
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
