/*
 * Drives an app's web views through WebKitWebDriver, a separate process that speaks the WebDriver
 * protocol over local HTTP. startSession() launches the driver and retries until it has a session
 * with the app; the other calls go through command(), which puts the session's id into the path,
 * and request(), which makes one HTTP exchange and turns error answers into exceptions. The app
 * must have its inspector listening at inspectorAddress() for a session to come about. Window
 * switches last: later calls act on the window chosen last.
 */
#include "tests/support/webkit_driver.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::testing {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
// The W3C name of an element reference in JSON.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

std::string WebKitDriver::missing() {
  if (XDisplay::which("WebKitWebDriver").empty()) return "needs WebKitWebDriver (package webkit2gtk-driver)";
  return "";
}

// Both ports are chosen here, before anything runs, so that the app can be started with
// inspectorAddress() ahead of startSession().
WebKitDriver::WebKitDriver() : inspectorPort_(freePort()), driverPort_(freePort()) {}

WebKitDriver::~WebKitDriver() {
  // Runs while driver_ still exists, as members are destroyed after this body, so the driver can
  // still end the session properly. A destructor must not throw, hence the catch.
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_, nullptr);
    } catch (const std::exception&) {
      // the app may be gone already
    }
  }
}

std::string WebKitDriver::inspectorAddress() const { return "127.0.0.1:" + std::to_string(inspectorPort_); }

std::string WebKitDriver::driverLog() const { return driver_ ? driver_->stderrText() + driver_->stdoutText() : ""; }

// Opens a new connection for each call, so a call that failed leaves nothing behind for the next.
// Returns the answer's "value", or null when it has none.
WebKitDriver::Json WebKitDriver::request(const std::string& method, const std::string& path, const Json& body) {
  boost::asio::io_context context;
  tcp::socket socket(context);
  socket.connect({boost::asio::ip::address_v4::loopback(), driverPort_});
  http::request<http::string_body> req(http::string_to_verb(method), path, 11);
  req.set(http::field::host, "127.0.0.1");
  if (method == "POST") {
    req.set(http::field::content_type, "application/json; charset=utf-8");
    // WebDriver wants a JSON object with each POST, even for a command without parameters such as
    // a click.
    req.body() = body.is_null() ? "{}" : body.dump();
  }
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 256 MiB, well above Beast's default limit, because a screenshot arrives as one base64 text
  // inside the answer.
  parser.body_limit(256u << 20);
  // The driver can keep a request unanswered for good (a session it cannot
  // reach the app's inspector for): each answer has a deadline, so a test
  // fails with the driver's log instead of waiting for the test's time-out.
  boost::system::error_code readError = boost::asio::error::timed_out;
  http::async_read(socket, buffer, parser, [&](boost::system::error_code ec, std::size_t) { readError = ec; });
  context.run_for(kAnswerPatience);
  // run_for() leaves the context stopped only when its work is done, so "not stopped" means the
  // deadline passed. Closing the socket cancels the read, and run() then lets its handler finish
  // while the buffer, parser and readError it refers to still exist.
  if (!context.stopped()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    context.run();
    throw Error(method + " " + path + ": no answer from WebDriver within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswerPatience).count()) + " s");
  }
  if (readError) throw boost::system::system_error(readError, method + " " + path);
  auto res = parser.release();
  auto answer = Json::parse(res.body(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) throw Error("WebDriver answered " + res.body());
  const Json& value = answer.contains("value") ? answer["value"] : Json();
  // An error shows in the HTTP status or in the value. {"error": "no such element", "message":
  // "x"} ends up as "POST <path>: no such element: x"; click() searches that text for the error's
  // name.
  if (res.result_int() >= 400 || (value.is_object() && value.contains("error"))) {
    std::string what = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : res.body();
    throw Error(method + " " + path + ": " + what);
  }
  return value;
}

void WebKitDriver::startSession(std::chrono::milliseconds timeout) {
  driver_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .arguments = {XDisplay::which("WebKitWebDriver"), "--port=" + std::to_string(driverPort_),
                    "--host=127.0.0.1", "--target=" + inspectorAddress()},
      .environment = {},
      .pipeStdin = false,
      .inChild = {}});
  // The driver listens at once; the session needs the app's inspector, which
  // comes up with its first web view.
  Json capabilities = {{"capabilities", {{"alwaysMatch", Json::object()}}}};
  std::string last;
  // Each failure is kept in `last` and tried again, whether the connection was refused or the app
  // has no web view yet. Only the last one is reported, together with the driver's log.
  bool started = eventually([&] {
    try {
      auto value = request("POST", "/session", capabilities);
      session_ = value.value("sessionId", "");
      return !session_.empty();
    } catch (const std::exception& e) {
      last = e.what();
      return false;
    }
  }, timeout);
  if (!started) throw Error("no WebDriver session: " + last + "\n" + driverLog());
}

WebKitDriver::Json WebKitDriver::command(const std::string& method, const std::string& path, const Json& body) {
  // Without this check an empty id would give a path such as "/session//url" and a puzzling answer
  // from the driver.
  if (session_.empty()) throw Error("no WebDriver session");
  return request(method, "/session/" + session_ + path, body);
}

void WebKitDriver::navigate(const std::string& url) { command("POST", "/url", {{"url", url}}); }

std::string WebKitDriver::url() { return command("GET", "/url").get<std::string>(); }

WebKitDriver::Json WebKitDriver::execute(const std::string& script, const Json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// Unlike execute(), the answer comes when the script calls the callback it receives as its last
// argument, not when it returns. kAnswerPatience in request() still limits the wait.
WebKitDriver::Json WebKitDriver::executeAsync(const std::string& script, const Json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

bool WebKitDriver::waitFor(const std::string& script, std::chrono::milliseconds timeout) {
  return eventually([&] {
    try {
      // Only the JSON value true ends the wait: a script that returns 1 or a text is asked again
      // until the time-out.
      return execute(script) == true;
    } catch (const Error&) {
      return false;  // a page still loading
    }
  }, timeout);
}

void WebKitDriver::click(const std::string& selector) {
  // A page that draws the element anew between its finding and the click (a
  // list redrawn on an update) leaves the one found stale: the selector is
  // looked up again, as a person's click would land on the new one.
  for (int attempt = 1;; ++attempt) {
    // Stands outside the try, so a selector that finds nothing fails at once; use waitFor() first
    // for an element still to come.
    auto element = command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
    try {
      command("POST", "/element/" + element.at(kElement).get<std::string>() + "/click");
      return;
    } catch (const Error& error) {
      // Only a stale element is tried again, up to five clicks in all; any other error, or the
      // fifth stale one, goes to the caller.
      if (attempt == 5 || std::string(error.what()).find("stale element reference") == std::string::npos) throw;
    }
  }
}

std::vector<std::string> WebKitDriver::windowHandles() { return command("GET", "/window/handles").get<std::vector<std::string>>(); }

std::string WebKitDriver::currentWindow() { return command("GET", "/window").get<std::string>(); }

void WebKitDriver::switchTo(const std::string& handle) { command("POST", "/window", {{"handle", handle}}); }

// Looks at a window's address by switching to it, so the match is the current window afterwards.
// After a time-out the current window is the last one tried, not the one from before the call.
bool WebKitDriver::switchToWindowShowing(const std::string& part, std::chrono::milliseconds timeout) {
  return eventually([&] {
    for (const auto& handle : windowHandles()) {
      switchTo(handle);
      if (url().find(part) != std::string::npos) return true;
    }
    return false;
  }, timeout);
}

void WebKitDriver::screenshot(const std::string& path) {
  std::string encoded = command("GET", "/screenshot").get<std::string>();
  // decoded_size() is an upper bound that ignores padding: 8 characters reserve 6 bytes, but with
  // one "=" at the end only 5 are written. The resize below cuts off the rest, which would
  // otherwise end up in the file as zero bytes.
  std::string bytes(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  auto [written, read] = boost::beast::detail::base64::decode(bytes.data(), encoded.data(), encoded.size());
  bytes.resize(written);
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ombrel::testing
