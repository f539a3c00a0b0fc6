#include "app/core/terminal_pairing.hpp"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel_desktop::tmux_sync {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTimedOut = "Tmux sync did not respond.";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Milliseconds left before the deadline, at least 0.
int left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

}  // namespace

Result Client::request(const json& request) const {
  const auto deadline = Clock::now() + limit_;
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) return {std::nullopt, std::string("connecting to tmux sync: ") + std::strerror(errno)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_.string();
  if (path.size() >= sizeof address.sun_path)
    return {std::nullopt, "connecting to tmux sync: " + std::string(std::strerror(ENAMETOOLONG))};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return {std::nullopt, std::string("connecting to tmux sync: ") + std::strerror(errno)};
    pollfd wait{socket.fd, POLLOUT, 0};
    if (::poll(&wait, 1, left(deadline)) <= 0) return {std::nullopt, kTimedOut};
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) return {std::nullopt, std::string("connecting to tmux sync: ") + std::strerror(error)};
  }
  std::string out = request.dump() + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(socket.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd wait{socket.fd, POLLOUT, 0};
      if (::poll(&wait, 1, left(deadline)) <= 0) return {std::nullopt, kTimedOut};
      continue;
    }
    return {std::nullopt, std::string("writing to tmux sync: ") + std::strerror(errno)};
  }
  std::string line;
  line.reserve(8192);
  char buffer[8192];
  for (;;) {
    auto newline = line.find('\n');
    if (newline != std::string::npos) {
      line.resize(newline + 1);
      break;
    }
    pollfd wait{socket.fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {std::nullopt, kTimedOut};
    ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {std::nullopt, std::string("reading from tmux sync: ") + std::strerror(errno)};
    if (n == 0) break;  // the reply ends with the connection
    line.append(buffer, std::size_t(n));
  }
  json reply;
  try {
    reply = json::parse(line);
  } catch (const json::exception& failure) {
    return {std::nullopt, failure.what()};
  }
  auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {reply, {}};
  auto error = reply.is_object() ? reply.find("error") : reply.end();
  if (error != reply.end() && error->is_string()) return {std::nullopt, error->get<std::string>()};
  return {std::nullopt, "The terminal request failed."};
}

nlohmann::ordered_json pairing_record(const Result& status) {
  nlohmann::ordered_json record;
  if (!status.ok()) {
    record["waiting"] = json::array();
    record["devices"] = json::array();
    record["connected"] = 0;
    record["session"] = nullptr;
    record["listen"] = nullptr;
    record["error"] = status.error;
    return record;
  }
  const json& reply = *status.reply;
  auto member = [&](const char* key) -> const json* {
    auto at = reply.find(key);
    return at == reply.end() ? nullptr : &*at;
  };
  const json* pending = member("pending");
  const json* devices = member("devices");
  const json* headsets = member("headsets");
  const json* session = member("session");
  const json* listen = member("listen");
  record["waiting"] = pending && pending->is_array() ? *pending : json::array();
  json listed = json::array();
  if (devices && devices->is_array()) {
    for (json device : *devices) {
      bool connected = false;
      if (headsets && headsets->is_array() && device.is_object() && device.contains("id"))
        for (const auto& id : *headsets) connected |= id == device["id"];
      if (device.is_object()) device["connected"] = connected;
      listed.push_back(std::move(device));
    }
  }
  record["devices"] = listed;
  record["connected"] = headsets && headsets->is_array() ? headsets->size() : 0;
  record["session"] = session && session->is_string() ? *session : json(nullptr);
  record["listen"] = listen && listen->is_string() ? *listen : json(nullptr);
  record["error"] = nullptr;
  return record;
}

}  // namespace ombrel_desktop::tmux_sync

namespace ombrel_desktop::macos {

using nlohmann::json;

namespace {

constexpr const char* kDisabled = "The terminal listener is disabled.";

std::string device_name(const json& reply) {
  auto device = reply.find("device");
  if (device != reply.end() && device->is_object()) {
    auto name = device->find("name");
    if (name != device->end() && name->is_string()) return name->get<std::string>();
  }
  return "the headset";
}

}  // namespace

CommandText approve_pairing(const tmux_sync::Client* client, const std::string& code) {
  // Blanks typed between digit groups do not count.
  std::string digits;
  if (!g_utf8_validate(code.data(), gssize(code.size()), nullptr))
    return {"Enter the six-digit code shown on the headset.", false};
  for (const char* p = code.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_isspace(c) || c == 0x85) continue;
    const char* next = g_utf8_next_char(p);
    digits.append(p, std::size_t(next - p));
  }
  bool valid = digits.size() == 6;
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  if (!valid) return {"Enter the six-digit code shown on the headset.", false};
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "approve"}, {"code", digits}});
  if (!result.ok()) return {result.error, false};
  return {"Paired " + device_name(*result.reply) + ".", true};
}

CommandText reject_pairing(const tmux_sync::Client* client) {
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "reject"}});
  if (!result.ok()) return {result.error, false};
  auto rejected = result.reply->find("rejected");
  std::string count = rejected == result.reply->end() ? "null" : rejected->dump();
  return {"Rejected " + count + " waiting headset(s).", true};
}

CommandText unpair_headset(const tmux_sync::Client* client, const std::string& id) {
  bool valid = !id.empty();
  for (char c : id) valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) return {"Unknown headset.", false};
  if (!client) return {kDisabled, false};
  auto result = client->request(json{{"cmd", "revoke"}, {"device", id}});
  if (!result.ok()) return {result.error, false};
  return {"Forgot " + device_name(*result.reply) + ".", true};
}

uint64_t watch_step(const tmux_sync::Client& client, uint64_t last, const std::function<void(uint64_t)>& set_waiting,
                    const std::function<void()>& open_status) {
  uint64_t count = 0;
  auto result = client.request(json{{"cmd", "waiting"}});
  if (result.ok()) {
    auto waiting = result.reply->find("waiting");
    if (waiting != result.reply->end() && waiting->is_number_unsigned()) count = waiting->get<uint64_t>();
  }
  if (count != last) {
    set_waiting(count);
    if (count > last) open_status();
  }
  return count;
}

}  // namespace ombrel_desktop::macos
