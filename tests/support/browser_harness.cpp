#include "browser_harness.hpp"

#include <unistd.h>

#include <filesystem>

namespace ombrel::testing {

namespace {

std::string chromiumPath() {
  const char* path = getenv("OMBREL_CHROMIUM");
  return path && *path ? path : "/usr/bin/chromium";
}

std::string nodePath() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::string BrowserHarness::missing() {
  if (access(chromiumPath().c_str(), X_OK) != 0) return "chromium (" + chromiumPath() + ")";
  if (nodePath().empty()) return "node";
  if (!std::filesystem::is_directory(std::filesystem::path(OMBREL_BROWSER_MODULES) / "playwright-core")) {
    return std::string("playwright-core in ") + OMBREL_BROWSER_MODULES + " (run scripts/setup.sh)";
  }
  return "";
}

BrowserHarness::BrowserHarness(std::chrono::milliseconds startTimeout) {
  if (auto what = missing(); !what.empty()) throw Error("browser harness cannot run: no " + what);
  ChildProcess::Options options;
  options.arguments = {nodePath(), OMBREL_BROWSER_HARNESS};
  options.environment["OMBREL_BROWSER_MODULES"] = OMBREL_BROWSER_MODULES;
  options.environment["OMBREL_CHROMIUM"] = chromiumPath();
  child_ = std::make_unique<ChildProcess>(options);
  auto ready = waitEvent([](const Json& e) { return e.value("event", "") == "ready"; }, startTimeout);
  if (!ready) throw Error("browser harness did not start: " + child_->stderrText());
}

BrowserHarness::~BrowserHarness() {
  if (!child_) return;
  child_->closeStdin();  // the harness closes Chromium and removes its profile
  if (!child_->waitExit(std::chrono::seconds(10))) child_.reset();
}

void BrowserHarness::pump(std::chrono::milliseconds timeout) {
  auto text = child_->stdoutSince(consumed_, timeout);
  consumed_ += text.size();
  partial_ += text;
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = partial_.substr(start, end - start);
    auto message = Json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("event")) {
      events_.push_back(message);
      allEvents_.push_back(message);
    } else if (message.contains("id") && message["id"].is_number_integer()) {
      replies_[message["id"].get<int64_t>()] = message;
    }
  }
  partial_.erase(0, start);
}

BrowserHarness::Json BrowserHarness::call(const std::string& op, Json fields, std::chrono::milliseconds timeout) {
  int64_t id = nextId_++;
  fields["id"] = id;
  fields["op"] = op;
  child_->writeStdin(fields.dump() + "\n");
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto at = replies_.find(id); at != replies_.end()) {
      Json reply = std::move(at->second);
      replies_.erase(at);
      if (!reply.value("ok", false)) throw Error(op + ": " + reply.value("error", std::string("failed")));
      return reply;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw Error(op + ": no reply from the browser harness");
    if (child_->waitExit(std::chrono::milliseconds(0))) throw Error(op + ": the browser harness ended: " + child_->stderrText());
    pump(std::min(left, std::chrono::milliseconds(200)));
  }
}

std::string BrowserHarness::answer(const std::string& offerSdp, const std::vector<std::string>& codecs) {
  Json fields = {{"sdp", offerSdp}};
  if (!codecs.empty()) fields["codecs"] = codecs;
  return call("answer", fields)["sdp"].get<std::string>();
}

bool BrowserHarness::addCandidate(const std::string& candidate, const std::string& mid, int index) {
  return call("candidate", {{"candidate", candidate}, {"mid", mid}, {"index", index}})["added"].get<bool>();
}

BrowserHarness::Json BrowserHarness::stats() { return call("stats")["stats"]; }

BrowserHarness::Json BrowserHarness::frames() {
  auto reply = call("frames");
  return {{"count", reply["count"]}, {"width", reply["width"]}, {"height", reply["height"]}, {"firstAt", reply["firstAt"]}};
}

void BrowserHarness::send(const std::string& label, const std::string& text) {
  call("send", {{"label", label}, {"text", text}});
}

void BrowserHarness::closePeer() { call("close"); }

void BrowserHarness::open(const std::string& url) { call("open", {{"url", url}}); }

void BrowserHarness::click(const std::string& selector) { call("click", {{"selector", selector}}); }

void BrowserHarness::fill(const std::string& selector, const std::string& text) {
  call("fill", {{"selector", selector}, {"text", text}});
}

void BrowserHarness::waitFor(const std::string& selector) { call("wait", {{"selector", selector}}); }

BrowserHarness::Json BrowserHarness::evaluate(const std::string& expression, const std::string& target) {
  Json fields = {{"expression", expression}};
  if (!target.empty()) fields["target"] = target;
  auto reply = call("evaluate", fields);
  return reply.contains("value") ? reply["value"] : Json();
}

void BrowserHarness::screenshot(const std::string& path, const std::string& selector) {
  Json fields = {{"path", path}};
  if (!selector.empty()) fields["selector"] = selector;
  call("screenshot", fields);
}

std::optional<BrowserHarness::Json> BrowserHarness::waitEvent(const std::function<bool(const Json&)>& match,
                                                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  pump(std::chrono::milliseconds(0));
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        Json found = std::move(*it);
        events_.erase(it);
        return found;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (child_->waitExit(std::chrono::milliseconds(0))) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(200)));
  }
}

std::vector<BrowserHarness::Json> BrowserHarness::events() {
  pump(std::chrono::milliseconds(0));
  return allEvents_;
}

}  // namespace ombrel::testing
