#include "app/core/connection/service_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_reading.hpp"
#include "common/thread_name.hpp"

namespace ombrel_desktop::settings {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHello = R"({"client":"ombrel-mac-app","protocol":1,"desktop_settings":true})";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::optional<Json> parse(std::span<const uint8_t> body, std::string* error = nullptr) {
  return ombrel::readJson(body, error);
}

bool is_true(const std::optional<Json>& value, const char* key) {
  if (!value || !value->is_object()) return false;
  auto found = value->find(key);
  return found != value->end() && found->is_boolean() && found->get<bool>();
}

// Writes all of `frame`; the system's error text on failure.
std::optional<std::string> write_all(int fd, std::span<const uint8_t> frame) {
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// A blocking TCP connection to 127.0.0.1:port within `timeout`, or -1.
int connect_loopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::shared_ptr<Client> Client::start(uint16_t port, Timing timing) {
  std::shared_ptr<Client> client(new Client(port, timing));
  try {
    client->thread_ = std::thread([raw = client.get()] { raw->run(); });
  } catch (const std::system_error&) {
    // Without its thread the client stays unconnected for the app's life.
  }
  return client;
}

Client::Client(uint16_t port, Timing timing) : port_(port), timing_(timing) {}

Client::~Client() { stop(); }

void Client::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
    if (reader_ >= 0) ::shutdown(reader_, SHUT_RDWR);
  }
  stop_signal_.notify_all();
  // Asked from a subscriber: the thread ends once it returns.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  if (thread_.joinable()) thread_.join();
  // No subscriber runs any more. What they hold (often the app's helpers,
  // and with them this client) is let go, outside the locks.
  CastSubscriber cast;
  VideoSubscriber video;
  PackSubscriber packs;
  DesktopRequestHandler requests;
  {
    std::scoped_lock lock(cast_mutex_, video_mutex_, packs_mutex_, request_mutex_);
    cast.swap(cast_subscriber_);
    video.swap(video_subscriber_);
    packs.swap(pack_subscriber_);
    requests.swap(request_handler_);
  }
}

bool Client::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex_);
  return !stop_signal_.wait_for(lock, delay, [this] { return stopping_; });
}

void Client::run() {
  ombrel::setThreadName("settings client");
  auto delay = timing_.first_retry;
  while (true) {
    {
      std::lock_guard lock(stop_mutex_);
      if (stopping_) return;
    }
    int fd = connect_loopback(port_, timing_.connect_timeout);
    if (fd >= 0) {
      auto began = Clock::now();
      serve(fd);
      if (Clock::now() - began > timing_.long_connection) delay = timing_.first_retry;
    }
    if (!pause(delay)) return;
    delay = std::min(delay * 2, timing_.max_retry);
  }
}

void Client::serve(int fd) {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    reader_ = fd;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int writer = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (writer >= 0) {
    {
      std::lock_guard lock(writer_mutex_);
      generation_.fetch_add(1);
      if (writer_ >= 0) ::close(writer_);
      writer_ = writer;
      sequence_ = 0;
    }
    if (!send_frame(Kind::hello, 0, bytes_of(kHello))) {
      while (true) {
        auto next = read_frame(fd);
        if (auto* frame = std::get_if<Frame>(&next)) {
          handle(*frame);
          continue;
        }
        break;
      }
    }
  }
  connection_ended(fd);
}

void Client::connection_ended(int fd) {
  {
    std::lock_guard lock(stop_mutex_);
    reader_ = -1;
  }
  // Shutting the socket down also wakes a writer blocked on the duplicate.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  {
    std::lock_guard lock(writer_mutex_);
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();  // each waiter sees its channel closed
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.linked = false;
    state_.cast_peer.reset();
    if (is_true(state_.settings, "connected")) {
      (*state_.settings)["connected"] = false;
      ++state_.settings_revision;
    }
  }
  pack_event(PackEvent::connection_lost());
  std::lock_guard lock(cast_mutex_);
  if (cast_subscriber_) cast_subscriber_(Json{{"on", false}, {"type", "peer"}});
}

void Client::handle(const Frame& frame) {
  auto kind = ombrel::service::kindFromRaw(frame.kind);
  if (!kind) return;
  switch (*kind) {
    case Kind::welcome: {
      std::lock_guard ghost(ghost_mutex_);
      {
        std::lock_guard lock(state_mutex_);
        state_.linked = true;
      }
      if (ghost_shortcut_) cast(*ghost_shortcut_);
      return;
    }
    case Kind::error: {
      auto body = parse(frame.body);
      std::string text = "The ombrel service reported an error.";
      if (body && body->is_object() && body->contains("message") && (*body)["message"].is_string())
        text = (*body)["message"].get<std::string>();
      std::lock_guard lock(state_mutex_);
      state_.error = std::move(text);
      ++state_.error_id;
      return;
    }
    case Kind::settingsState: {
      auto body = parse(frame.body);
      if (!body) return;
      std::lock_guard lock(state_mutex_);
      state_.linked = true;
      state_.settings = std::move(body);
      ++state_.settings_revision;
      return;
    }
    case Kind::speechStatus: {
      auto body = parse(frame.body);
      if (!body) return;
      std::lock_guard lock(state_mutex_);
      state_.linked = true;
      state_.speech = std::move(body);
      ++state_.speech_revision;
      return;
    }
    case Kind::packResult: {
      auto body = parse(frame.body);
      if (!body) return;
      if (body->is_object() && !body->contains("transfer") && frame.id != 0) (*body)["transfer"] = frame.id;
      pack_event(PackEvent{std::move(body)});
      return;
    }
    case Kind::castEvent: {
      auto body = parse(frame.body);
      if (!body || !body->is_object()) return;
      if (auto type = body->find("type"); type != body->end() && *type == "peer") {
        std::lock_guard lock(state_mutex_);
        state_.cast_peer = *body;
      }
      std::lock_guard lock(cast_mutex_);
      if (cast_subscriber_) cast_subscriber_(*body);
      return;
    }
    case Kind::castVideo: {
      std::lock_guard lock(video_mutex_);
      if (video_subscriber_) video_subscriber_(frame.body);
      return;
    }
    case Kind::desktopSettingsRequest: {
      auto body = parse(frame.body);
      if (!body) return;
      std::lock_guard lock(request_mutex_);
      if (request_handler_) request_handler_(generation_.load(), frame.id, std::move(*body));
      return;
    }
    case Kind::desktopSettingsReply: {
      std::promise<Outcome> waiter;
      {
        std::lock_guard lock(pending_mutex_);
        auto found = pending_.find(frame.id);
        if (found == pending_.end()) return;
        waiter = std::move(found->second);
        pending_.erase(found);
      }
      std::string error;
      auto body = parse(frame.body, &error);
      if (!body) {
        waiter.set_value(Outcome::failure(error));
      } else if (body->is_object() && body->contains("error") && (*body)["error"].is_string()) {
        waiter.set_value(Outcome::failure((*body)["error"].get<std::string>()));
      } else {
        bool has = body->is_object() && body->contains("value");
        waiter.set_value(Outcome::success(has ? (*body)["value"] : Json(nullptr)));
      }
      return;
    }
    default:
      return;
  }
}

SendError Client::write_locked(Kind kind, uint32_t id, std::span<const uint8_t> body) {
  if (writer_ < 0) return std::string(kUnreachable);
  auto frame = encode_with_id(kind, id, sequence_++, body);
  if (auto error = write_all(writer_, frame)) return kWriteFailed + *error;
  return std::nullopt;
}

SendError Client::send_frame(Kind kind, uint32_t id, std::span<const uint8_t> body, std::optional<uint32_t> generation) {
  std::lock_guard lock(writer_mutex_);
  if (generation && *generation != generation_.load()) return std::string(kConnectionChanged);
  return write_locked(kind, id, body);
}

SendError Client::send(Kind kind, const Json& value) { return send_frame(kind, 0, bytes_of(value.dump())); }

SendError Client::set(const Json& values) {
  if (!values.is_object()) return std::string("settings values must be an object");
  return send(Kind::settingsSet, Json{{"values", values}});
}

SendError Client::action(const std::string& action) { return send(Kind::settingsAction, Json{{"action", action}}); }

SendError Client::speech_action(const Json& payload) {
  if (!payload.is_object()) return std::string("speech action payload must be an object");
  return send(Kind::speechAction, payload);
}

SendError Client::cast(const Json& request) {
  if (!request.is_object()) return std::string("cast requests must be objects");
  return send(Kind::castRequest, request);
}

void Client::set_ghost_shortcut(std::optional<Json> registration) {
  std::lock_guard ghost(ghost_mutex_);
  bool linked;
  {
    std::lock_guard lock(state_mutex_);
    linked = state_.linked;
  }
  if (linked) send(Kind::castRequest, registration ? *registration : Json{{"type", "ghost_shortcut"}});
  ghost_shortcut_ = std::move(registration);
}

SendError Client::send_pack(uint32_t transfer, const std::string& name, std::span<const uint8_t> bytes,
                            const std::string& sha256) {
  nlohmann::ordered_json begin{{"bytes", bytes.size()}, {"name", name}, {"sha256", sha256}, {"transfer", transfer}};
  std::lock_guard lock(writer_mutex_);
  if (writer_ < 0) return std::string(kUnreachable);
  if (auto error = write_locked(Kind::packBegin, transfer, bytes_of(begin.dump()))) return error;
  for (size_t at = 0; at < bytes.size(); at += kPackChunk)
    if (auto error = write_locked(Kind::packChunk, transfer, bytes.subspan(at, std::min(kPackChunk, bytes.size() - at))))
      return error;
  return write_locked(Kind::packEnd, transfer, {});
}

SendError Client::remove_pack(const std::string& pack) { return send(Kind::packRemove, Json{{"pack", pack}}); }

Outcome Client::desktop_request(const Json& request) {
  uint32_t id = request_counter_.fetch_add(1) + 1;
  std::future<Outcome> answer;
  {
    std::lock_guard lock(pending_mutex_);
    std::promise<Outcome> waiter;
    answer = waiter.get_future();
    pending_[id] = std::move(waiter);  // an older waiter under this id sees its channel closed
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
  };
  if (auto error = send_frame(Kind::desktopSettingsRequest, id, bytes_of(request.dump()))) {
    forget();
    return Outcome::failure(*error);
  }
  Outcome result;
  if (answer.wait_for(timing_.request_timeout) != std::future_status::ready) {
    result = Outcome::failure(kTooSlow);
  } else {
    try {
      result = answer.get();
    } catch (const std::future_error&) {
      result = Outcome::failure(kDisconnected);
    }
  }
  forget();
  return result;
}

void Client::desktop_response(uint32_t generation, uint32_t id, const Outcome& result) {
  Json body = result.ok() ? Json{{"value", *result.value}} : Json{{"error", result.error}};
  send_frame(Kind::desktopSettingsReply, id, bytes_of(body.dump()), generation);
}

nlohmann::ordered_json Client::view(uint64_t since) const {
  std::lock_guard lock(state_mutex_);
  nlohmann::ordered_json out;
  out["linked"] = state_.linked;
  out["revision"] = state_.settings_revision;
  out["settings"] = state_.settings && since < state_.settings_revision
                        ? nlohmann::ordered_json::parse(state_.settings->dump())
                        : nlohmann::ordered_json(nullptr);
  out["error_id"] = state_.error_id;
  out["error"] = state_.error ? nlohmann::ordered_json(*state_.error) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json Client::speech_view(uint64_t since) const {
  std::lock_guard lock(state_mutex_);
  nlohmann::ordered_json out;
  out["linked"] = state_.linked;
  out["revision"] = state_.speech_revision;
  out["status"] = state_.speech && since < state_.speech_revision ? nlohmann::ordered_json::parse(state_.speech->dump())
                                                                   : nlohmann::ordered_json(nullptr);
  return out;
}

bool Client::linked() const {
  std::lock_guard lock(state_mutex_);
  return state_.linked;
}

bool Client::quest_connected() const {
  std::lock_guard lock(state_mutex_);
  return state_.linked && is_true(state_.settings, "connected");
}

Json Client::cast_peer() const {
  std::lock_guard lock(state_mutex_);
  if (state_.linked && state_.cast_peer) return *state_.cast_peer;
  return Json{{"type", "peer"}, {"on", false}};
}

uint32_t Client::generation() const { return generation_.load(); }

void Client::subscribe_cast(CastSubscriber subscriber) {
  std::lock_guard lock(cast_mutex_);
  cast_subscriber_ = std::move(subscriber);
}

void Client::subscribe_video(VideoSubscriber subscriber) {
  std::lock_guard lock(video_mutex_);
  video_subscriber_ = std::move(subscriber);
}

void Client::subscribe_packs(PackSubscriber subscriber) {
  std::lock_guard lock(packs_mutex_);
  pack_subscriber_ = std::move(subscriber);
}

void Client::on_desktop_request(DesktopRequestHandler handler) {
  std::lock_guard lock(request_mutex_);
  request_handler_ = std::move(handler);
}

void Client::pack_event(PackEvent event) {
  std::lock_guard lock(packs_mutex_);
  if (pack_subscriber_) pack_subscriber_(std::move(event));
}

}  // namespace ombrel_desktop::settings
