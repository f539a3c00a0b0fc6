#pragma once
// Drives the app's own WebKitGTK web views through WebKit's WebDriver
// (`WebKitWebDriver`, Debian's webkit2gtk-driver). The app under test runs
// with OMBREL_DESKTOP_AUTOMATION=1 (it allows automation only then) and
// WEBKIT_INSPECTOR_SERVER=127.0.0.1:<inspectorPort()>; the driver connects to
// it there and the session's first window is the app's main window.
//
//   WebKitDriver driver;                        // picks the inspector port
//   env["OMBREL_DESKTOP_AUTOMATION"] = "1";
//   env["WEBKIT_INSPECTOR_SERVER"] = driver.inspectorAddress();
//   ... start ombrel-desktop with env ...
//   driver.startSession();                      // waits for the app
//   driver.navigate("ombrel://app/classic.html?tool=status");
//   auto text = driver.execute("return document.title");
//   driver.waitFor("return document.querySelectorAll('.service').length === 2");
//   driver.screenshot(path);                    // PNG of the current window's view
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class WebKitDriver {
 public:
  using Json = nlohmann::json;
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Empty when WebKitWebDriver is here; otherwise what is missing.
  static std::string missing();

  WebKitDriver();
  ~WebKitDriver();
  WebKitDriver(const WebKitDriver&) = delete;
  WebKitDriver& operator=(const WebKitDriver&) = delete;

  // "127.0.0.1:PORT" for the app's WEBKIT_INSPECTOR_SERVER.
  std::string inspectorAddress() const;

  // Starts the driver against the app and opens a session; waits up to
  // `timeout` for the app's inspector server to come up.
  void startSession(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // WebDriver commands on the session (throw Error with the driver's message).
  Json command(const std::string& method, const std::string& path, const Json& body = Json::object());
  void navigate(const std::string& url);
  std::string url();
  // Runs `script` as a function body with `args`; its return value.
  Json execute(const std::string& script, const Json& args = Json::array());
  // As execute, for a script that calls arguments[arguments.length - 1] with its result.
  Json executeAsync(const std::string& script, const Json& args = Json::array());
  // Polls `script` until it returns true; false at the deadline.
  bool waitFor(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Clicks the first element matching the CSS selector (a real pointer
  // click), found again when the page replaced it before the click.
  void click(const std::string& selector);
  std::vector<std::string> windowHandles();
  std::string currentWindow();
  void switchTo(const std::string& handle);
  // Switches to the window whose page address contains `part`; false when none
  // appears within `timeout`.
  bool switchToWindowShowing(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The current window's view as a PNG file.
  void screenshot(const std::string& path);

  std::string driverLog() const;

 private:
  Json request(const std::string& method, const std::string& path, const Json& body);

  // How long one request may wait for its answer: longer than any script or
  // page load a test asks for (WebDriver's own script limit is 30 s).
  static constexpr std::chrono::seconds kAnswerPatience{90};

  uint16_t inspectorPort_ = 0;
  uint16_t driverPort_ = 0;
  std::unique_ptr<ChildProcess> driver_;
  std::string session_;
};

}  // namespace ombrel::testing
