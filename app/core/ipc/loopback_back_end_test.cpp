// The running app's loopback HTTP back-end as other local programs and pages
// of other origins meet it: who may run commands, what a command's arguments
// may be, and how many connections it keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>

#include "app/core/ipc/ipc_http.hpp"
#include "tests/support/http_client.hpp"
#include "app/core/supervisor/supervisor_test_support.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;
using tcp = boost::asio::ip::tcp;

class LoopbackBackEnd : public ::testing::Test {
 protected:
  LoopbackBackEnd() {
    runDir_ = fs::path(home_.path()) / "run";
    fs::create_directories(runDir_);
    ::chmod(runDir_.c_str(), 0700);
    fs::create_directories(appDir());
    fs::copy_file(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", appDir() / "ombrel-desktop");
    fs::copy_file(testing::fakeServiceProgram(), appDir() / "ombrel-desktop-service");
  }

  fs::path appDir() const { return fs::path(home_.path()) / "app"; }

  std::unique_ptr<ChildProcess> start(const std::string& httpPort) {
    std::map<std::string, std::string> env = {{"HOME", home_.path()},
                                              {"XDG_RUNTIME_DIR", runDir_.string()},
                                              {"XDG_DATA_HOME", home_.path() + "/data"},
                                              {"OMBREL_TMUX_STATE", home_.path() + "/tmux-state"},
                                              {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                              {"OMBREL_DESKTOP_HTTP_PORT", httpPort}};
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .arguments = {(appDir() / "ombrel-desktop").string(), "--no-display-service"},
        .environment = env,
        .pipeStdin = true,
        .inChild = {}});
  }

  // Starts the app and reads its address.
  void startApp() {
    app_ = start("0");
    auto address = ombrel::testing::waitForDesktopAppAddress(runDir_, 20s);
    ASSERT_TRUE(address) << app_->stderrText();
    address_ = *address;
    // The cookie the first page sets.
    auto page = ipc::testing::request(address_.port, http::verb::get, "/classic.html?tool=status&token=" + address_.token, "");
    ASSERT_EQ(page.status, 200);
    cookie_ = page.headers["set-cookie"].substr(0, page.headers["set-cookie"].find(';'));
  }

  int post(const std::string& target, const std::string& body, const std::map<std::string, std::string>& headers) {
    return ipc::testing::request(address_.port, http::verb::post, target, body, headers).status;
  }

  ~LoopbackBackEnd() override {
    if (app_) {
      app_->signal(SIGTERM);
      app_->waitExit(15s);
    }
  }

  TempDir home_;
  fs::path runDir_;
  std::unique_ptr<ChildProcess> app_;
  ombrel::testing::DesktopAppAddress address_;
  std::string cookie_;
};

TEST_F(LoopbackBackEnd, PagesOfOtherOriginsAndTheCookieAloneRunNoCommand) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  const std::string own = address_.origin;
  const std::string other = "http://127.0.0.1:" + std::to_string(address_.port == 65535 ? 1 : address_.port + 1);
  const std::string token = address_.token;
  struct Case {
    std::string what;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  std::vector<Case> cases = {
      // What a page of another port of this host can send: the cookie comes along.
      {"no-cors text from another origin", "/ipc/set_ai_sharing",
       {{"Cookie", cookie_}, {"Origin", other}, {"Content-Type", "text/plain;charset=UTF-8"}}, 403},
      {"pairing from another origin", "/ipc/start_link_pairing",
       {{"Cookie", cookie_}, {"Origin", other}, {"Content-Type", "text/plain"}}, 403},
      {"a form without an origin", "/ipc/status", {{"Cookie", cookie_}, {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
      {"cookie and JSON but no origin", "/ipc/status", {{"Cookie", cookie_}, {"Content-Type", "application/json"}}, 403},
      {"cookie and text from our origin", "/ipc/status", {{"Cookie", cookie_}, {"Origin", own}, {"Content-Type", "text/plain"}}, 403},
      {"the token header from another origin", "/ipc/status",
       {{"x-ombrel-token", token}, {"Origin", other}, {"Content-Type", "application/json"}}, 403},
      {"the token from an opaque origin", "/ipc/status?token=" + token, {{"Origin", "null"}}, 403},
      // What our pages and local programs send.
      {"cookie and JSON from our origin", "/ipc/status", {{"Cookie", cookie_}, {"Origin", own}, {"Content-Type", "application/json"}}, 200},
      {"the token header from our origin", "/ipc/status",
       {{"x-ombrel-token", token}, {"Origin", own}, {"Content-Type", "application/json"}}, 200},
      {"the token header without an origin", "/ipc/status", {{"x-ombrel-token", token}}, 200},
      {"the token in the address", "/ipc/status?token=" + token, {}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.target, R"({"since":0})", c.headers), c.status) << c.what;
  // The refused commands did nothing.
  auto status = ipc::testing::request(address_.port, http::verb::post, "/ipc/status?token=" + token, R"({"since":0})");
  for (const auto& line : status.body["logs"])
    EXPECT_EQ(line["text"].get<std::string>().find("pairing"), std::string::npos) << line;

  // The event socket: only our origin, and a token beyond the cookie from anyone else.
  namespace websocket = boost::beast::websocket;
  auto open = [&](const std::string& query, const std::map<std::string, std::string>& headers) {
    boost::asio::io_context context;
    websocket::stream<tcp::socket> ws(context);
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), address_.port});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      for (const auto& [k, v] : headers) request.set(k, v);
    }));
    boost::system::error_code ec;
    ws.handshake("127.0.0.1", "/events?window=main" + query, ec);
    return !ec;
  };
  EXPECT_FALSE(open("", {{"Cookie", cookie_}, {"Origin", other}}));
  EXPECT_FALSE(open("&token=" + token, {{"Origin", other}}));
  EXPECT_FALSE(open("", {{"Cookie", cookie_}}));
  EXPECT_TRUE(open("&token=" + token, {{"Origin", own}}));
  EXPECT_TRUE(open("", {{"Cookie", cookie_}, {"Origin", own}}));
  EXPECT_TRUE(open("&token=" + token, {}));
}

TEST_F(LoopbackBackEnd, DeeplyNestedArgumentsAreRefusedAndTheAppRunsOn) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  const std::string target = "/ipc/settings_set?token=" + address_.token;
  std::string deep = R"({"values":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto refused = ipc::testing::request(address_.port, http::verb::post, target, deep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "The arguments are not JSON: recursion limit exceeded");
  // 127 levels in all are read; one more is not.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto at_limit = ipc::testing::request(address_.port, http::verb::post, target, R"({"values":)" + nested(126) + "}");
  EXPECT_EQ(at_limit.body.dump().find("recursion limit"), std::string::npos) << at_limit.body;
  auto past = ipc::testing::request(address_.port, http::verb::post, target, R"({"values":)" + nested(127) + "}");
  EXPECT_EQ(past.body, "The arguments are not JSON: recursion limit exceeded");
  auto status = ipc::testing::request(address_.port, http::verb::post, "/ipc/status?token=" + address_.token, R"({"since":0})");
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(app_->waitExit(0ms).has_value());
}

TEST_F(LoopbackBackEnd, IdleConnectionsAreCappedAndClosed) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  auto threads = [&] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(app_->pid()) + "/task")) ++count;
    return count;
  };
  const size_t before = threads();
  boost::asio::io_context context;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 400; ++i) {
    auto socket = std::make_unique<tcp::socket>(context);
    socket->connect({boost::asio::ip::address_v4::loopback(), address_.port});
    idle.push_back(std::move(socket));
  }
  // Whether the app has closed the connection (a read ends at once).
  auto closed = [](tcp::socket& socket) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec && ec != boost::asio::error::would_block;
  };
  // Those past the cap are closed unanswered, the others are served.
  EXPECT_TRUE(eventually([&] {
    size_t count = 0;
    for (auto& socket : idle) count += closed(*socket) ? 1 : 0;
    return count >= idle.size() - ipc::HttpBackEnd::kMaxConnections;
  }));
  EXPECT_LE(threads(), before + ipc::HttpBackEnd::kMaxConnections + 8);
  // Within the idle limit every one of them is closed, and commands answer.
  EXPECT_TRUE(eventually([&] {
    for (auto& socket : idle)
      if (!closed(*socket)) return false;
    return true;
  }, ipc::HttpBackEnd::kIdleLimit + 20s));
  auto status = ipc::testing::request(address_.port, http::verb::post, "/ipc/status?token=" + address_.token, R"({"since":0})");
  EXPECT_EQ(status.status, 200);
}

TEST_F(LoopbackBackEnd, APortOutOfRangeIsRefused) {
  app_ = start("70000");
  EXPECT_TRUE(app_->waitForStderr(
      "[Ombrel Desktop] the HTTP back-end could not start: OMBREL_DESKTOP_HTTP_PORT is not a port: 70000"))
      << app_->stderrText();
  EXPECT_FALSE(fs::exists(runDir_ / "dev.brevant.ombrel.desktop.http-url"));
}

}  // namespace
}  // namespace ombrel_desktop
