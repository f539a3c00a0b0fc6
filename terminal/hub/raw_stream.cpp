#include "terminal/hub/raw_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/peer_credentials.hpp"
#include "terminal/documents/json_line.hpp"

namespace pelk_bridge::raw {

namespace {

constexpr Duration kOpenWait = std::chrono::seconds(10);
constexpr Duration kControlWait = std::chrono::seconds(10);

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

const Json* member(const Json& value, std::string_view outer, std::string_view inner) {
  if (!value.is_object()) return nullptr;
  auto a = value.find(outer);
  if (a == value.end() || !a->is_object()) return nullptr;
  auto b = a->find(inner);
  return b == a->end() ? nullptr : &*b;
}

std::string error_message(const Json& response) {
  const Json* message = member(response, "error", "message");
  return message && message->is_string() ? message->get<std::string>() : "rejected";
}

namespace {

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left < 0) return 0;
  if (left > 3600 * 1000) return 3600 * 1000;
  return static_cast<int>(left);
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string hex16(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = digits[v & 15];
  return out;
}

}  // namespace

namespace {
std::mutex connectorLock;
LocalConnector localConnector;
}  // namespace

void set_local_connector(LocalConnector connector) {
  std::lock_guard guard(connectorLock);
  localConnector = std::move(connector);
}

std::optional<LineConnection> LineConnection::open_in_process(const LocalConnector& connector,
                                                             const std::filesystem::path& path) {
  if (!connector) return std::nullopt;
  auto inbox = std::make_shared<Inbox>();
  auto link = connector(path, [inbox](std::optional<Json> message) {
    // The taker runs under the lock, so that it sees messages in their
    // order even while it is being installed.
    std::function<void()> on_end;
    {
      std::lock_guard guard(inbox->lock);
      if (message && inbox->take && inbox->take(*message)) return;
      if (message) {
        inbox->messages.push_back(std::move(*message));
      } else {
        inbox->ended = true;
        on_end = std::move(inbox->on_end);
        inbox->on_end = nullptr;
      }
      inbox->ready.notify_all();
    }
    if (on_end) on_end();
  });
  if (!link) return std::nullopt;
  return LineConnection(std::move(inbox), std::move(link));
}

std::optional<LineConnection> LineConnection::connect_in_process(const std::filesystem::path& path) {
  LocalConnector connector;
  {
    std::lock_guard guard(connectorLock);
    connector = localConnector;
  }
  return open_in_process(connector, path);
}

bool LineConnection::hand_over(Taker take, std::function<void()> ended) {
  if (!inbox_) return false;
  bool already_ended = false;
  {
    std::lock_guard guard(inbox_->lock);
    std::deque<Json> kept;
    for (auto& message : inbox_->messages)
      if (!take(message)) kept.push_back(std::move(message));
    inbox_->messages = std::move(kept);
    inbox_->take = std::move(take);
    already_ended = inbox_->ended;
    if (!already_ended) inbox_->on_end = std::move(ended);
  }
  if (already_ended && ended) ended();
  return true;
}

Result<LineConnection, BackendError> LineConnection::connect(const std::filesystem::path& path) {
  LocalConnector connector;
  {
    std::lock_guard guard(connectorLock);
    connector = localConnector;
  }
  if (auto local = open_in_process(connector, path)) return std::move(*local);
  auto refuse = [&](const std::string& why) {
    return fail(BackendError::transport("connect " + path.string() + ": " + why));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return refuse(errno_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(errno_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    return refuse(errno_text(error));
  }
  // Local peers of another user are refused.
  auto uid = ombrel::platform::unixPeerUid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    return refuse("the socket is served by another user");
  }
  int writer = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    int error = errno;
    ::close(fd);
    return fail(BackendError::transport(errno_text(error)));
  }
  return LineConnection(fd, writer);
}

LineConnection::LineConnection(LineConnection&& other) noexcept
    : inbox_(std::move(other.inbox_)),
      link_(std::move(other.link_)),
      reader_(std::exchange(other.reader_, -1)),
      writer_(std::exchange(other.writer_, -1)),
      buffer_(std::move(other.buffer_)),
      line_(std::move(other.line_)) {}

LineConnection& LineConnection::operator=(LineConnection&& other) noexcept {
  if (this != &other) {
    if (link_) link_->close();
    inbox_ = std::move(other.inbox_);
    link_ = std::move(other.link_);
    if (reader_ >= 0) ::close(reader_);
    if (writer_ >= 0) ::close(writer_);
    reader_ = std::exchange(other.reader_, -1);
    writer_ = std::exchange(other.writer_, -1);
    buffer_ = std::move(other.buffer_);
    line_ = std::move(other.line_);
  }
  return *this;
}

LineConnection::~LineConnection() {
  if (link_) link_->close();
  if (reader_ >= 0) ::close(reader_);
  if (writer_ >= 0) ::close(writer_);
}

std::optional<BackendError> LineConnection::write_request(const Json& request) {
  if (link_) {
    if (!link_->send(request)) return BackendError::transport("connection closed");
    return std::nullopt;
  }
  // Keys come out in ascending order, without spaces.
  return write_line(request.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<BackendError> LineConnection::write_line(const std::string& line) {
  if (link_) {
    auto parsed = protocol::parse_line(line);
    if (!parsed) return BackendError::transport("bad line: " + parsed.error());
    return write_request(parsed.value());
  }
  std::string out = line;
  out.push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(writer_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return BackendError::transport(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

Result<std::optional<Json>, BackendError> LineConnection::read_line(Duration timeout) {
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (inbox_) {
    std::unique_lock guard(inbox_->lock);
    inbox_->ready.wait_until(guard, deadline, [&] { return !inbox_->messages.empty() || inbox_->ended; });
    if (!inbox_->messages.empty()) {
      Json message = std::move(inbox_->messages.front());
      inbox_->messages.pop_front();
      return std::optional<Json>(std::move(message));
    }
    if (inbox_->ended) return fail(BackendError::transport("connection closed"));
    return std::optional<Json>();
  }
  for (;;) {
    if (!buffer_.empty()) {
      const auto newline = buffer_.find('\n');
      if (newline == std::string::npos) {
        line_ += buffer_;
        buffer_.clear();
      } else {
        line_.append(buffer_, 0, newline + 1);
        buffer_.erase(0, newline + 1);
        std::string whole = std::move(line_);
        line_.clear();
        whole.pop_back();
        auto parsed = protocol::parse_line(whole);
        if (!parsed) return fail(BackendError::transport("bad line: " + parsed.error()));
        return std::optional<Json>(std::move(parsed.value()));
      }
    }
    pollfd watch{reader_, POLLIN, 0};
    int ready = ::poll(&watch, 1, milliseconds_left(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(BackendError::transport(errno_text(errno)));
    }
    if (ready == 0) return std::optional<Json>();  // timed out; a started line stays
    char chunk[8192];
    ssize_t n = ::recv(reader_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0) return fail(BackendError::transport("connection closed"));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (milliseconds_left(deadline) == 0) return std::optional<Json>();
        continue;
      }
      return fail(BackendError::transport(errno_text(errno)));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void LineConnection::shutdown() {
  if (link_) link_->close();
  if (inbox_) {
    std::lock_guard guard(inbox_->lock);
    inbox_->ended = true;
    inbox_->ready.notify_all();
  }
  if (reader_ >= 0) ::shutdown(reader_, SHUT_RDWR);
}

std::string request_line(const Json& id, const std::string& operation, const Json& params,
                         const std::optional<std::string>& idempotency_key) {
  // Keys come out in ascending order, without spaces.
  return request_value(id, operation, params, idempotency_key).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json request_value(const Json& id, const std::string& operation, const Json& params,
                   const std::optional<std::string>& idempotency_key) {
  Json request = Json::object();
  request["id"] = id;
  if (idempotency_key) request["idempotency_key"] = *idempotency_key;
  request["operation"] = operation;
  request["params"] = params;
  request["protocol"] = "pelk.terminal/2";
  request["type"] = "request";
  return request;
}

std::string new_stream_id() {
  static thread_local const std::uint64_t keys[2] = {
      (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}(),
      (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  static thread_local std::uint64_t counter = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  ++counter;
  return "stream_" + hex16(mix(nanos ^ keys[0]) ^ mix(counter)) + hex16(mix(nanos + keys[1]) ^ mix(~counter));
}

Result<RawStream, BackendError> RawStream::open(const std::filesystem::path& path, const std::string& operation,
                                                const Json& params) {
  auto connected = LineConnection::connect(path);
  if (!connected) return fail(std::move(connected.error()));
  RawStream stream(std::move(connected.value()));

  Json full = Json::object();
  full["machine"] = "current";
  full["session"] = "current";
  full["stream_id"] = new_stream_id();
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) full[it.key()] = it.value();
  stream.saved_params_ = full;
  stream.saved_params_.erase("stream_id");

  auto sent = stream.send(operation, full);
  if (!sent) return fail(std::move(sent.error()));
  const std::string id = sent.value();
  for (;;) {
    auto line = stream.read_line(kOpenWait);
    if (!line) return fail(std::move(line.error()));
    if (!line.value()) return fail(BackendError::transport("no response"));
    const Json& value = *line.value();
    if (!value.is_object()) continue;
    auto type = value.find("type");
    auto rid = value.find("id");
    if (type == value.end() || *type != "response" || rid == value.end() || *rid != id) continue;
    auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      const Json* lease = member(value, "result", "attachment_lease");
      if (lease && lease->is_string()) stream.lease_ = lease->get<std::string>();
      return stream;
    }
    return fail(BackendError::transport(operation + ": " + error_message(value)));
  }
}

Result<std::string, BackendError> RawStream::send(const std::string& operation, const Json& params) {
  std::string id = std::to_string(next_id_++);
  if (auto error = connection_.write_request(request_value(id, operation, params))) return fail(std::move(*error));
  return id;
}

Result<RawStream::Polled, BackendError> RawStream::poll(Duration timeout) {
  if (ended_) return Polled{Polled::Kind::Ended, {}, "ended"};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Json envelope;
    if (!pending_.empty()) {
      envelope = std::move(pending_.front());
      pending_.pop_front();
    } else {
      auto line = connection_.read_line(deadline - std::chrono::steady_clock::now());
      if (!line) return fail(std::move(line.error()));
      if (!line.value()) return Polled{};
      envelope = std::move(*line.value());
    }
    if (envelope.is_object()) {
      auto type = envelope.find("type");
      if (type != envelope.end() && *type == "stream_item") {
        auto item = envelope.find("item");
        if (item != envelope.end()) return Polled{Polled::Kind::Item, std::move(*item), {}};
      } else if (type != envelope.end() && *type == "stream_end") {
        ended_ = true;
        auto reason = envelope.find("reason");
        return Polled{Polled::Kind::Ended, {},
                      reason != envelope.end() && reason->is_string() ? reason->get<std::string>() : "ended"};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return Polled{};
  }
}

Result<Json, BackendError> RawStream::control(const std::string& operation, const Json& params) {
  Json full = saved_params_;
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) full[it.key()] = it.value();
  auto sent = send(operation, full);
  if (!sent) return fail(std::move(sent.error()));
  const std::string id = sent.value();
  const auto deadline = std::chrono::steady_clock::now() + kControlWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(BackendError::transport(operation + ": no response"));
    auto line = connection_.read_line(deadline - std::chrono::steady_clock::now());
    if (!line) return fail(std::move(line.error()));
    if (!line.value()) continue;
    Json value = std::move(*line.value());
    if (!value.is_object()) continue;
    auto type = value.find("type");
    if (type == value.end()) continue;
    if (*type == "stream_item" || *type == "stream_end") {
      pending_.push_back(std::move(value));
      continue;
    }
    auto rid = value.find("id");
    if (*type != "response" || rid == value.end() || *rid != id) continue;
    auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = value.find("result");
      return result == value.end() ? Json() : std::move(*result);
    }
    return fail(BackendError::transport(operation + ": " + error_message(value)));
  }
}

bool RawStream::hand_items(std::function<void(Json item)> item) {
  auto take = [item](Json& message) {
    if (!message.is_object()) return false;
    auto type = message.find("type");
    if (type == message.end() || *type != "stream_item") return false;
    auto value = message.find("item");
    if (value != message.end()) item(std::move(*value));
    return true;
  };
  if (!connection_.in_process()) return false;
  // Items kept while a control request waited came before any in the inbox.
  std::deque<Json> rest;
  for (auto& message : pending_)
    if (!take(message)) rest.push_back(std::move(message));
  pending_ = std::move(rest);
  return connection_.hand_over(take);
}

void RawStream::cancel() {
  ended_ = true;
  connection_.shutdown();
}

}  // namespace pelk_bridge::raw
