#pragma once
// Drives tests/browser/harness.js: headless Debian Chromium as the headset's
// WebRTC peer, and as a page viewer for page tests. One harness is one
// Chromium with a fresh profile; the destructor ends both.
//
//   BrowserHarness browser;                       // throws when Chromium cannot start
//   auto answer = browser.answer(offerSdp, {"H264/42e0"});
//   browser.waitEvent([](auto& e) { return e["event"] == "state" && e["state"] == "connected"; });
//   auto stats = browser.stats();                 // RTCPeerConnection.getStats() entries
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class BrowserHarness {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Empty when the harness can run here; otherwise what is missing (Chromium,
  // node or the npm packages of the set-up script).
  static std::string missing();

  explicit BrowserHarness(std::chrono::milliseconds startTimeout = std::chrono::seconds(60));
  ~BrowserHarness();
  BrowserHarness(const BrowserHarness&) = delete;
  BrowserHarness& operator=(const BrowserHarness&) = delete;

  // One request: `op` plus its fields; returns the reply, throws Error when
  // the harness answers ok false or does not answer in time.
  Json call(const std::string& op, Json fields = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The headset peer. `codecs` restricts what the answer accepts: entries
  // "NAME" or "NAME/profile-level-id prefix", e.g. "H264/42e0", "VP8".
  std::string answer(const std::string& offerSdp, const std::vector<std::string>& codecs = {});
  // False when the candidate is not a loopback one (the harness ignores it).
  bool addCandidate(const std::string& candidate, const std::string& mid, int index);
  Json stats();   // array of RTCStats dictionaries
  Json frames();  // {"count", "width", "height", "firstAt" (wall-clock ms)} of the decoded video
  void send(const std::string& label, const std::string& text);
  void closePeer();

  // Pages.
  void open(const std::string& url);
  void click(const std::string& selector);
  void fill(const std::string& selector, const std::string& text);
  void waitFor(const std::string& selector);
  Json evaluate(const std::string& expression, const std::string& target = "");
  void screenshot(const std::string& path, const std::string& selector = "");

  // Events ({"event": ...}) in arrival order. waitEvent returns the first
  // event not yet taken that matches and takes it (and every earlier one that
  // did not match stays).
  std::optional<Json> waitEvent(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<Json> events();

  std::string consoleText() { return child_->stderrText(); }

 private:
  void pump(std::chrono::milliseconds timeout);

  std::unique_ptr<ChildProcess> child_;
  size_t consumed_ = 0;
  std::string partial_;
  int64_t nextId_ = 1;
  std::map<int64_t, Json> replies_;
  std::deque<Json> events_;
  std::vector<Json> allEvents_;
};

}  // namespace ombrel::testing
