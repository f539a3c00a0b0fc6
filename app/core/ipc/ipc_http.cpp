#include "app/core/ipc/ipc_http.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>

#include "app/pages/assets.hpp"

#include "common/json_reading.hpp"
#include "common/thread_name.hpp"
#include "platform/peer_credentials.hpp"

namespace ombrel_desktop::ipc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the IPC token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The value of `name` in the query of `target`, if present.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool sameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The value of cookie `name` in a Cookie header, if present.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Sends the events of one window to one page over its WebSocket. Only this
// connection's thread writes; emitting threads queue.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  void wake() { wake_.notify_all(); }

  void push(std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // A page that stopped reading loses its oldest events rather than
      // growing the queue without bound.
      if (queue_.size() >= 4096) queue_.pop_front();
      queue_.push_back(std::move(text));
    }
    wake_.notify_one();
  }

  // Writes queued events until the page goes away or `stopping` is set.
  void run(beast::websocket::stream<tcp::socket&>& ws, const std::atomic<bool>& stopping,
           const std::function<void(bool writing)>& writing) {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mutex_);
        bool woke = wake_.wait_for(lock, std::chrono::seconds(15), [&] { return !queue_.empty() || stopping; });
        if (stopping) {
          closed_ = true;
          queue_.clear();
          return;
        }
        if (woke) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      boost::system::error_code ec;
      writing(true);
      if (next.empty()) {
        // Nothing to say for a while: a ping finds pages that went away.
        ws.ping({}, ec);
      } else {
        ws.text(true);
        ws.write(boost::asio::buffer(next), ec);
      }
      writing(false);
      if (ec) return close();
    }
  }

 private:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

}  // namespace

HttpBackEnd::HttpBackEnd(Dispatcher& dispatcher, uint16_t port)
    : dispatcher_(dispatcher),
      acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)),
      token_(randomToken()) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    ombrel::setThreadName("ipc http");
    acceptLoop();
  });
  watchdog_ = std::thread([this] {
    ombrel::setThreadName("ipc http idle");
    closeOverdue();
  });
}

HttpBackEnd::~HttpBackEnd() {
  // Closing alone does not wake a blocking accept or read; shutting the
  // sockets down does. Connection threads end before the members they use.
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(connectionsMutex_);
  watchdogWake_.notify_all();
  for (const auto& [fd, deadline] : openSockets_) ::shutdown(fd, SHUT_RDWR);
  for (const auto& stream : streams_) std::static_pointer_cast<EventStream>(stream)->wake();
  connectionsDone_.wait(lock, [this] { return openSockets_.empty(); });
  lock.unlock();
  if (watchdog_.joinable()) watchdog_.join();
}

std::string HttpBackEnd::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

std::string HttpBackEnd::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

size_t HttpBackEnd::connections() {
  std::lock_guard lock(connectionsMutex_);
  return openSockets_.size();
}

void HttpBackEnd::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    // A connection of another user of this machine is closed unanswered.
    auto uid = ombrel::platform::loopbackPeerUid(socket.local_endpoint(ec), socket.remote_endpoint(ec));
    if (!uid || *uid != ::getuid()) continue;
    int fd = socket.native_handle();
    {
      // Past the cap a connection is closed unanswered; the idle ones that
      // fill it are closed after kIdleLimit.
      std::lock_guard lock(connectionsMutex_);
      if (openSockets_.size() >= kMaxConnections) continue;
      openSockets_[fd] = Clock::now() + kIdleLimit;
    }
    watchdogWake_.notify_all();
    try {
      std::thread([this, fd, s = std::move(socket)]() mutable {
        serve(s);
        // Forgotten before it closes, so that a shutdown never reaches
        // another connection that gets the same descriptor.
        std::lock_guard lock(connectionsMutex_);
        openSockets_.erase(fd);
        s.close();
        connectionsDone_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(connectionsMutex_);
      openSockets_.erase(fd);
    }
  }
}

void HttpBackEnd::setDeadline(int fd, Clock::time_point deadline) {
  std::lock_guard lock(connectionsMutex_);
  auto it = openSockets_.find(fd);
  if (it != openSockets_.end()) it->second = deadline;
  watchdogWake_.notify_all();
}

void HttpBackEnd::closeOverdue() {
  std::unique_lock lock(connectionsMutex_);
  while (!stopping_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [fd, deadline] : openSockets_) {
      if (deadline <= now) {
        // Wakes the connection's blocked read or write; it then ends.
        ::shutdown(fd, SHUT_RDWR);
        deadline = Clock::time_point::max();
      } else {
        next = std::min(next, deadline);
      }
    }
    if (next == Clock::time_point::max())
      watchdogWake_.wait(lock);
    else
      watchdogWake_.wait_until(lock, next);
  }
}

std::string HttpBackEnd::cookieName() const { return "ombrel-token-" + std::to_string(port_); }

void HttpBackEnd::serve(tcp::socket& socket) {
  ombrel::setThreadName("ipc http call");
  const int fd = socket.native_handle();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    // The whole request must arrive within the idle limit of the connection.
    setDeadline(fd, Clock::now() + kIdleLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    setDeadline(fd, Clock::time_point::max());
    auto& request = parser.get();
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    bool command = request.method() == http::verb::post && target.rfind("/ipc/", 0) == 0;
    bool events = path == "/events" && beast::websocket::is_upgrade(request);
    // The token comes in a header (the pages' commands), in the address (the
    // first page and the event socket) or in the cookie set with that page.
    // Browsers send that cookie to every port of this host, so a request that
    // carries nothing else must come from our own pages: their origin, and
    // for a command a JSON body, which no other site can send without asking
    // first.
    auto fromQuery = queryValue(target, "token");
    std::string fromHeader(request["x-ombrel-token"]);
    bool explicitToken = !fromHeader.empty() || fromQuery;
    std::string token = !fromHeader.empty() ? fromHeader
                        : fromQuery         ? *fromQuery
                                            : cookieValue(request[http::field::cookie], cookieName()).value_or("");
    auto origin = request.find(http::field::origin);
    bool ownOrigin = origin != request.end() && origin->value() == this->origin();
    bool foreign = origin != request.end() && !ownOrigin;
    std::string_view type(request[http::field::content_type]);
    bool json = type.substr(0, type.find(';')) == "application/json";
    if ((command || events) && foreign) {
      response.result(http::status::forbidden);
      response.body() = Json("This request comes from another site.").dump();
    } else if (!sameToken(token, token_)) {
      response.result(http::status::forbidden);
      response.body() = Json("This request lacks the app's token.").dump();
    } else if ((command && !explicitToken && !(ownOrigin && json)) || (events && !explicitToken && !ownOrigin)) {
      response.result(http::status::forbidden);
      response.body() = Json("This request lacks the app's token.").dump();
    } else if (events) {
      streamEvents(socket, request, queryValue(target, "window").value_or("main"));
      return;
    } else if (command) {
      Call call;
      call.command = path.substr(5);
      std::string window(request["x-ombrel-window"]);
      call.window = window.empty() ? "main" : window;
      bool raw = type == "application/octet-stream";
      bool badJson = false;
      if (raw) {
        call.raw = request.body();
        for (const auto& field : request) call.headers[std::string(field.name_string())] = std::string(field.value());
      } else if (!request.body().empty()) {
        std::string error;
        if (auto arguments = ombrel::readOrderedJson(request.body(), &error)) {
          call.arguments = std::move(*arguments);
        } else {
          badJson = true;
          response.result(http::status::bad_request);
          // The reader's message quotes the body's bytes, which need not be UTF-8.
          response.body() = Json("The arguments are not JSON: " + error)
                                .dump(-1, ' ', false, Json::error_handler_t::replace);
        }
      }
      if (!badJson) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        dispatcher_.dispatch(std::move(call), [&promise](Answer a) { promise.set_value(std::move(a)); });
        Answer answer = future.get();
        response.result(answer.ok ? http::status::ok : http::status::bad_request);
        if (answer.bytes) {
          response.set(http::field::content_type, "application/octet-stream");
          response.body() = std::move(*answer.bytes);
        } else {
          // Failures may quote the command's name from the request as it came.
          response.body() = answer.value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
      }
    } else if (auto page = (request.method() == http::verb::get || request.method() == http::verb::head)
                               ? pages::serve(path)
                               : std::nullopt) {
      response.result(http::status::ok);
      response.set(http::field::content_type, page->type);
      response.set("X-Content-Type-Options", "nosniff");
      if (page->type.rfind("text/html", 0) == 0) {
        response.set("Content-Security-Policy", pages::contentPolicy("ws://127.0.0.1:" + std::to_string(port_)));
        response.set("Referrer-Policy", "no-referrer");
      }
      // The page's own files are asked for without the token in their
      // address: the cookie carries it for them.
      if (fromQuery)
        response.set(http::field::set_cookie, cookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      response.body() = request.method() == http::verb::head ? std::string() : std::move(page->body);
    } else {
      response.result(http::status::not_found);
      response.body() = Json("Nothing is served at this address.").dump();
    }
    response.prepare_payload();
    setDeadline(fd, Clock::now() + kIdleLimit);
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

void HttpBackEnd::streamEvents(tcp::socket& socket, const http::request<http::string_body>& request,
                               const std::string& window) {
  ombrel::setThreadName("ipc events");
  const int fd = socket.native_handle();
  beast::websocket::stream<tcp::socket&> ws(socket);
  boost::system::error_code ec;
  setDeadline(fd, Clock::now() + kIdleLimit);
  ws.accept(request, ec);
  if (ec) return;
  setDeadline(fd, Clock::time_point::max());
  auto stream = std::make_shared<EventStream>();
  {
    std::lock_guard lock(connectionsMutex_);
    if (stopping_) return;
    streams_.insert(stream);
  }
  uint64_t id = events().subscribe(window, [stream](const std::string& name, const Json& payload) {
    // Payloads may quote outside input (a refused link, a peer's message).
    stream->push(Json{{"event", name}, {"payload", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  // A page that stops reading is closed once a write waits too long.
  stream->run(ws, stopping_, [this, fd](bool writing) {
    setDeadline(fd, writing ? Clock::now() + kIdleLimit : Clock::time_point::max());
  });
  events().unsubscribe(id);
  {
    std::lock_guard lock(connectionsMutex_);
    streams_.erase(stream);
  }
  setDeadline(fd, Clock::now() + kIdleLimit);
  ws.close(beast::websocket::close_code::going_away, ec);
}

}  // namespace ombrel_desktop::ipc
