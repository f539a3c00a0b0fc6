#include "service/assistant/terminal_service.hpp"

#include "common/json_reading.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <unordered_map>

#include "common/paths.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/assistant/screenshots.hpp"
#include "service/assistant/text_util.hpp"

namespace ombrel::service {

using nlohmann::json;
namespace asio = platform::asio;

namespace {

constexpr const char* kProtocol = "pelk.terminal/2";
constexpr const char* kInvalidRequest = "ombrel.invalid_request";
constexpr const char* kConnectionLost = "ombrel.connection_lost";
constexpr const char* kScreenshotSaved = "ombrel.screenshot_saved";

const std::unordered_map<std::string, std::string>& operationClasses() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>();
    for (const char* op : {"frontend_projection.get", "session.snapshot", "terminal.copy", "terminal.process.get",
                           "terminal.screen.read", "terminal.wait", "terminal.wait_exit"})
      (*t)[op] = "read";
    for (const char* op : {"session.events", "terminal.attach"}) (*t)[op] = "stream_open";
    for (const char* op : {"request.cancel", "stream.cancel", "terminal.viewer.release", "terminal.viewer.resize"})
      (*t)[op] = "connection_control";
    for (const char* op :
         {"frontend_projection.put", "pane.close", "pane.create", "pane.focus", "pane.focus_direction", "pane.rename",
          "pane.run", "pane.split", "pane.split_ratio.set", "pane.swap", "pane.zoom", "screen.close", "screen.create",
          "screen.focus", "screen.layout.undo", "screen.rename", "session.shutdown", "tab.close",
          "tab.create_terminal", "tab.focus", "tab.rename", "terminal.close", "terminal.history.clear",
          "terminal.input.keys", "terminal.input.mouse", "terminal.input.write", "terminal.viewport.scroll",
          "workspace.close", "workspace.create", "workspace.focus", "workspace.move", "workspace.rename",
          "workspace.run"})
      (*t)[op] = "mutation";
    return t;
  }();
  return *table;
}

// A stable idempotency key: not blank, at most 128 bytes, no control or format characters.
bool usableIdempotencyKey(const json& object) {
  auto it = object.find("idempotency_key");
  if (it == object.end() || !it->is_string()) return false;
  const auto& key = it->get_ref<const std::string&>();
  if (key.size() > 128) return false;
  if (text::trimWhiteSpaceAndNewlines(key).empty()) return false;
  for (char32_t c : text::decode(key))
    if (text::isControl(c)) return false;
  return true;
}

const char* kScreenshotOffMessage = "Saved to Screenshots in Ombrel Desktop. Automatic clipboard copying is off.";
const char* kClipboardRefused = "The clipboard did not accept the image.";
// A copy of text that did not reach the clipboard (the log says why).
const char* kTextRefused = "The clipboard did not accept the text.";
constexpr const char* kClipboardRefusedCode = "ombrel.clipboard_refused";

}  // namespace

std::optional<std::string> TerminalService::operationClass(const std::string& operation) {
  const auto& table = operationClasses();
  if (auto it = table.find(operation); it != table.end()) return it->second;
  if (operation.rfind("ombrel.clipboard.", 0) == 0 || operation == "ombrel.terminal.size.set") return "local";
  return std::nullopt;
}

json TerminalService::failure(const std::string& id, const std::string& message, const std::string& code) {
  return json{{"protocol", kProtocol},
              {"type", "response"},
              {"id", id},
              {"ok", false},
              {"error", json{{"code", code}, {"message", message}, {"retryable", false}}}};
}

json TerminalService::success(const std::string& id, json result) {
  return json{{"protocol", kProtocol}, {"type", "response"}, {"id", id}, {"ok", true}, {"result", std::move(result)}};
}

std::shared_ptr<TerminalService> TerminalService::create(TerminalEndpoint endpoint,
                                                         std::filesystem::path screenshotDirectory, Emit emit) {
  return std::shared_ptr<TerminalService>(
      new TerminalService(std::move(endpoint), std::move(screenshotDirectory), std::move(emit)));
}

TerminalService::TerminalService(TerminalEndpoint endpoint, std::filesystem::path screenshotDirectory, Emit emit)
    : queue_(platform::makeQueue("ombrel.terminal")),
      endpoint_(std::move(endpoint)),
      screenshotDirectory_(std::move(screenshotDirectory)),
      emit_(std::move(emit)),
      retireTimer_(queue_) {}

TerminalService::~TerminalService() {
  boost::system::error_code ignored;
  if (source_) source_->close(ignored);
  if (retiring_) retiring_->close(ignored);
}

void TerminalService::request(json object) {
  {
    std::lock_guard guard(inboxLock_);
    if (inboxClosed_) return;
    inbox_.push_back(std::move(object));
    if (scheduled_) return;
    scheduled_ = true;
  }
  schedule();
}

// One job takes a batch: a flood of requests costs the pool one wake-up per
// batch rather than one per request, and other work of the queue (replies,
// time-outs) goes between batches.
void TerminalService::schedule() {
  asio::post(queue_, [self = shared_from_this()] { self->proceed(handledAtOnce); });
}

void TerminalService::proceed(std::size_t limit) {
  for (std::size_t handled = 0;; ++handled) {
    if (handled == limit) {
      schedule();
      return;
    }
    json object;
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard guard(inboxLock_);
      // While a connection is let go, the queue waits; its end goes on here.
      if (retiring_) return;
      if (inbox_.empty()) {
        scheduled_ = false;
        break;
      }
      object = std::move(inbox_.front());
      inbox_.pop_front();
      if (inbox_.size() <= maximumQueued / 2) ready.swap(roomWaiters_);
    }
    for (auto& wake : ready) wake();
    handle(std::move(object));
  }
  if (closing_) finishClose();
}

bool TerminalService::whenRoom(std::function<void()> ready) {
  std::lock_guard guard(inboxLock_);
  if (inboxClosed_ || inbox_.size() < maximumQueued) return true;
  roomWaiters_.push_back(std::move(ready));
  return false;
}

void TerminalService::requestBody(std::string_view body) {
  json object = ombrel::readJsonOrDiscarded(body);
  if (object.is_object()) {
    request(std::move(object));
    return;
  }
  emit_(failure("", "Expected a terminal request object", kInvalidRequest));
}

void TerminalService::dropQueued() {
  std::deque<json> dropped;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard guard(inboxLock_);
    inboxClosed_ = true;
    dropped.swap(inbox_);
    waiting.swap(roomWaiters_);
  }
  for (auto& wake : waiting) wake();
}

void TerminalService::close(std::function<void()> closed) {
  {
    std::lock_guard guard(inboxLock_);
    inboxClosed_ = true;  // later requests are dropped
  }
  asio::post(queue_, [self = shared_from_this(), closed = std::move(closed)] {
    // What was queued before the close is still handled, in order.
    self->closing_ = true;
    self->closedCallback_ = std::move(closed);
    self->proceed(std::numeric_limits<std::size_t>::max());
  });
}

void TerminalService::finishClose() {
  if (closed_) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard guard(inboxLock_);
    waiting.swap(roomWaiters_);
  }
  for (auto& wake : waiting) wake();
  closed_ = true;
  fail("Quest control connection closed");
  // Done once the terminal service has let go of the connection too.
  if (!retiring_)
    if (auto done = std::move(closedCallback_)) done();
}

void TerminalService::refuse(const std::string& id, const std::string& message) {
  if (pending_.find(id) == pending_.end()) {
    emit_(failure(id, message, kInvalidRequest));
  } else {
    fail(message);
  }
}

void TerminalService::handle(json object) {
  std::string id;
  if (auto it = object.find("id"); it != object.end() && it->is_string()) id = it->get<std::string>();
  if (closed_) return;
  try {
    auto protocol = object.find("protocol");
    auto type = object.find("type");
    auto operationIt = object.find("operation");
    auto paramsIt = object.find("params");
    bool valid = protocol != object.end() && *protocol == kProtocol && type != object.end() && *type == "request" &&
                 !id.empty() && id.size() <= 128 && operationIt != object.end() && operationIt->is_string() &&
                 paramsIt != object.end() && paramsIt->is_object() && pending_.find(id) == pending_.end() &&
                 pending_.size() < maximumPending;
    if (!valid) throw TerminalFailure("Invalid or duplicate terminal provider request");
    std::string operation = operationIt->get<std::string>();
    json params = *paramsIt;

    if (operation == "ombrel.tutorial.open") {
      params = tutorialParameters(params);
      operation = "workspace.run";
    }
    auto cls = operationClass(operation);
    if (!cls) throw TerminalFailure("Unknown public terminal provider operation: " + operation);
    if (operation == "ombrel.clipboard.write") {
      if (auto image = params.find("image"); image != params.end() && image->is_string()) {
        bool reportSaved = false;
        if (auto flag = params.find("report_saved"); flag != params.end() && flag->is_boolean())
          reportSaved = flag->get<bool>();
        saveScreenshot(image->get<std::string>(), id, reportSaved);
        return;
      }
    }
    if (operation == "ombrel.clipboard.write" || operation == "ombrel.clipboard.read") {
      clipboard(operation, id, params);
      return;
    }
    if (*cls == "local" && operation != "ombrel.terminal.size.set") throw TerminalFailure("Unknown clipboard operation");
    if (*cls == "mutation" && !usableIdempotencyKey(object))
      throw TerminalFailure("Mutations require a stable idempotency key");
    object["operation"] = operation;
    object["params"] = std::move(params);
    forward(id, std::move(object), operation);
  } catch (const TerminalFailure& failure) {
    refuse(id, failure.what());
  } catch (const std::filesystem::filesystem_error& error) {
    refuse(id, error.what());
  } catch (const json::exception& error) {
    refuse(id, error.what());
  }
}

void TerminalService::forward(const std::string& id, json object, const std::string& operation) {
  auto& params = object["params"];
  if (operation != "request.cancel") {
    params["machine"] = "current";
    params["session"] = "current";
  }
  std::string line = object.dump();
  line.push_back('\n');
  if (line.size() > maximumLine) throw TerminalFailure("terminal provider request is too large");
  connect();

  std::string token = text::uuid();
  pending_[id] = token;
  if (operation == "request.cancel") {
    if (auto target = params.find("request_id"); target != params.end() && target->is_string()) {
      CancelTarget entry{target->get<std::string>(), std::nullopt};
      if (auto it = pending_.find(entry.target); it != pending_.end()) entry.token = it->second;
      cancelTargets_[id] = std::move(entry);
    }
  }

  // The read watch leaves the socket non-blocking; a write that makes no
  // progress for the 3 s send time-out fails like a blocking one would.
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::send(descriptor_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{descriptor_, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&writable, 1, 3000);
      } while (ready < 0 && errno == EINTR);
      if (ready > 0 && !(writable.revents & (POLLERR | POLLNVAL))) continue;
    }
    if (n <= 0) throw TerminalFailure("terminal provider socket write failed; mutation outcome may be unknown");
    written += static_cast<std::size_t>(n);
  }

  if (operation == "terminal.wait" || operation == "terminal.wait_exit") return;
  auto timer = std::make_shared<asio::steady_timer>(queue_, responseTimeout_);
  responseTimers_[token] = timer;
  timer->async_wait([weak = weak_from_this(), id, token](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->responseTimers_.erase(token);
    auto it = self->pending_.find(id);
    if (it != self->pending_.end() && it->second == token)
      self->fail("terminal provider did not respond; refresh state before repeating a mutation");
  });
}

// A request that has its answer (or never will) lets its time-out go at once.
void TerminalService::answered(const std::string& token) {
  if (auto it = responseTimers_.find(token); it != responseTimers_.end()) {
    it->second->cancel();
    responseTimers_.erase(it);
  }
}

void TerminalService::connect() {
  if (descriptor_ >= 0) return;
  std::string path = endpoint_.resolvedPath();
  int fd = TerminalEndpoint::open(path);
  descriptor_ = fd;
  auto source = std::make_shared<asio::posix::stream_descriptor>(queue_, fd);
  source_ = std::move(source);
  watch();
}

void TerminalService::watch() {
  if (!source_) return;
  int fd = descriptor_;
  source_->async_wait(asio::posix::descriptor_base::wait_read,
                      [weak = weak_from_this(), fd](const boost::system::error_code& ec) {
                        if (ec) return;
                        if (auto self = weak.lock()) self->receive(fd);
                      });
}

void TerminalService::receive(int fd) {
  if (descriptor_ < 0 || fd != descriptor_) return;
  char chunk[readChunk];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    watch();
    return;
  }
  if (n <= 0) {
    fail("terminal provider connection closed; in-flight mutation outcomes may be unknown");
    return;
  }
  std::size_t searchFrom = buffer_.size();
  buffer_.append(chunk, static_cast<std::size_t>(n));
  std::size_t start = 0;
  while (true) {
    std::size_t newline = buffer_.find('\n', std::max(start, searchFrom));
    if (newline == std::string::npos) {
      buffer_.erase(0, start);
      if (buffer_.size() > maximumLine) {
        fail("terminal provider response is too large");
        return;
      }
      break;
    }
    std::string_view line(buffer_.data() + start, newline - start);
    json object;
    if (line.size() <= maximumLine) object = ombrel::readJsonOrDiscarded(line);
    start = newline + 1;
    searchFrom = start;
    if (!object.is_object()) {
      fail("Invalid terminal provider response");
      return;
    }
    auto type = object.find("type");
    auto idIt = object.find("id");
    if (type != object.end() && *type == "response" && idIt != object.end() && idIt->is_string()) {
      std::string id = idIt->get<std::string>();
      if (auto it = pending_.find(id); it != pending_.end()) {
        answered(it->second);
        pending_.erase(it);
      }
      if (auto target = cancelTargets_.find(id); target != cancelTargets_.end()) {
        CancelTarget entry = std::move(target->second);
        cancelTargets_.erase(target);
        auto ok = object.find("ok");
        auto result = object.find("result");
        bool canceled = ok != object.end() && *ok == true && result != object.end() && result->is_object() &&
                        result->contains("canceled") && (*result)["canceled"] == true;
        if (canceled && entry.token) {
          auto it = pending_.find(entry.target);
          if (it != pending_.end() && it->second == *entry.token) {
            answered(it->second);
            pending_.erase(it);
          }
        }
      }
    }
    emit_(object);
  }
  watch();
}

void TerminalService::fail(const std::string& message) {
  retire();
  buffer_.clear();
  auto taken = std::move(pending_);
  pending_.clear();
  for (auto& [token, timer] : responseTimers_) timer->cancel();
  responseTimers_.clear();
  cancelTargets_.clear();
  for (const auto& [id, token] : taken) emit_(failure(id, message, kConnectionLost));
  emit_(json{{"protocol", kProtocol}, {"type", "connection_end"}, {"message", message}});
}

// A connection that ends lingers until the terminal service has let go of it
// too, so that requests that keep ending connections (a repeated id) hold one
// connection of the terminal service at a time, not one for each.
void TerminalService::retire() {
  int fd = descriptor_;
  descriptor_ = -1;
  if (!source_) return;
  boost::system::error_code ignored;
  if (retiring_) retiring_->close(ignored);
  retiring_ = std::move(source_);
  retiring_->cancel(ignored);  // ends the read watch
  ::shutdown(fd, SHUT_WR);
  retireTimer_.expires_after(retireLimit);
  // The service lives on until then (at most retireLimit), so that a close
  // that waits for the connection is told when it is done.
  retireTimer_.async_wait([self = shared_from_this(), old = retiring_](const boost::system::error_code& ec) {
    if (!ec && self->retiring_ == old) self->retired();
  });
  drainRetiring();
}

// Reads and drops what the terminal service still sends, up to its end.
void TerminalService::drainRetiring() {
  auto old = retiring_;
  old->async_wait(asio::posix::descriptor_base::wait_read,
                  [self = shared_from_this(), old](const boost::system::error_code& ec) {
                    if (self->retiring_ != old) return;
                    if (!ec) {
                      char chunk[readChunk];
                      ssize_t n = ::recv(old->native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
                      if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
                        self->drainRetiring();
                        return;
                      }
                    }
                    self->retired();
                  });
}

void TerminalService::retired() {
  boost::system::error_code ignored;
  retireTimer_.cancel();
  retiring_->close(ignored);
  retiring_.reset();
  if (closed_) {
    if (auto done = std::move(closedCallback_)) done();
    return;
  }
  proceed(handledAtOnce);
}

// Local operations.

void TerminalService::clipboard(const std::string& operation, const std::string& id, const json& params) {
  Clipboard::shared().post([emit = emit_, operation, id, params] {
    if (operation == "ombrel.clipboard.write") {
      auto textIt = params.find("text");
      if (textIt != params.end() && textIt->is_string()) {
        if (Clipboard::shared().writeText(textIt->get<std::string>()))
          emit(success(id, json{{"copied", true}}));
        else
          emit(failure(id, kTextRefused, kClipboardRefusedCode));
      } else {
        emit(failure(id, "Clipboard write requires text or an image", kInvalidRequest));
      }
      return;
    }
    emit(success(id, json{{"text", Clipboard::shared().readText().value_or("")}}));
  });
}

void TerminalService::saveScreenshot(const std::string& image, const std::string& id, bool reportSaved) {
  auto saved = Screenshots::save(image, screenshotDirectory_);
  auto answerOff = [](const Emit& emit, const std::string& id, bool reportSaved) {
    if (reportSaved)
      emit(success(id, json{{"saved", true}, {"copied", false}}));
    else
      emit(failure(id, kScreenshotOffMessage, kScreenshotSaved));
  };
  if (!Screenshots::autoCopy(screenshotDirectory_)) {
    answerOff(emit_, id, reportSaved);
    return;
  }
  Clipboard::shared().post([emit = emit_, id, reportSaved, png = std::move(saved.png),
                            folder = screenshotDirectory_, answerOff] {
    if (!Screenshots::autoCopy(folder)) {
      answerOff(emit, id, reportSaved);
      return;
    }
    bool copied = Screenshots::copy(png);
    if (reportSaved || copied) {
      json result{{"saved", true}, {"copied", copied}};
      if (!copied) result["clipboard_error"] = kClipboardRefused;
      emit(success(id, std::move(result)));
    } else {
      emit(failure(id, std::string("Saved to Screenshots in Ombrel Desktop. ") + kClipboardRefused,
                   kScreenshotSaved));
    }
  });
}

json TerminalService::tutorialLaunch(const json& params, const json& argv) {
  json out = json::object();
  for (const char* key : {"cols", "rows"})
    if (auto it = params.find(key); it != params.end()) out[key] = *it;
  out["name"] = "Tovindel";
  out["argv"] = argv;
  return out;
}

json TerminalService::tutorialParameters(const json& params, std::optional<std::filesystem::path> executable) {
  namespace fs = std::filesystem;
  fs::path exe;
  if (executable) {
    exe = *executable;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) throw TerminalFailure("Could not locate the Ombrel Desktop executable");
  }
  fs::path bin = exe.parent_path();
  fs::path contents = bin.parent_path();
  fs::path runtime = bin / "ombrel-runtime";
  fs::path script = contents / "share/ombrel/tutorial/ombrel-tutorial.js";
  fs::path library = contents / "lib/ombrel/libopentui.so";
  auto regularFile = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  if (!regularFile(runtime) || ::access(runtime.c_str(), X_OK) != 0 || !regularFile(script) ||
      ::access(script.c_str(), R_OK) != 0 || !regularFile(library) || ::access(library.c_str(), R_OK) != 0)
    throw TerminalFailure("Tovindel is missing from Ombrel Desktop");
  json argv = json::array({"/usr/bin/env", "OPENTUI_LIB_PATH=" + library.string(), runtime.string(), script.string()});
  return tutorialLaunch(params, argv);
}

}  // namespace ombrel::service
