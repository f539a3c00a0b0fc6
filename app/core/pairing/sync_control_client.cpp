#include "app/core/pairing/sync_control_client.hpp"
#include "common/json_reading.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ombrel_desktop::tmux_sync {

using Clock = std::chrono::steady_clock;

namespace {

const char* kNoAnswer = "Tmux sync did not respond.";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is ready for `events` before the deadline; false on time-out.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

}  // namespace

std::variant<nlohmann::json, std::string> Client::request(const nlohmann::json& request) const {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::string("connecting to tmux sync: ") + std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.native().size() >= sizeof address.sun_path)
    return "connecting to tmux sync: " + std::string(std::strerror(ENAMETOOLONG));
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::string("connecting to tmux sync: ") + std::strerror(errno);
    if (!ready(socket.fd, POLLOUT, deadline)) return std::string(kNoAnswer);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error) return std::string("connecting to tmux sync: ") + std::strerror(error);
  }
  std::string line = request.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    if (!ready(socket.fd, POLLOUT, deadline)) return std::string(kNoAnswer);
    ssize_t n = ::send(socket.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::string(std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  reply.reserve(8192);
  char buffer[8192];
  for (;;) {
    auto newline = reply.find('\n');
    if (newline != std::string::npos) {
      reply.resize(newline);
      break;
    }
    if (!ready(socket.fd, POLLIN, deadline)) return std::string(kNoAnswer);
    ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::string(std::strerror(errno));
    if (n == 0) break;  // the end of the stream ends the line
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  std::string error;
  auto read = ombrel::readJson(reply, &error);
  if (!read) return error;
  nlohmann::json value = std::move(*read);
  if (value.is_object() && value.value("ok", nlohmann::json()) == true) return value;
  if (value.is_object() && value.contains("error") && value["error"].is_string()) return value["error"].get<std::string>();
  return std::string("The terminal request failed.");
}

nlohmann::ordered_json pairingRecord(const std::variant<nlohmann::json, std::string>& status) {
  nlohmann::ordered_json out;
  out["waiting"] = nlohmann::ordered_json::array();
  out["devices"] = nlohmann::ordered_json::array();
  out["connected"] = 0;
  out["session"] = nullptr;
  out["listen"] = nullptr;
  out["error"] = nullptr;
  if (auto* error = std::get_if<std::string>(&status)) {
    out["error"] = *error;
    return out;
  }
  const auto& reply = std::get<nlohmann::json>(status);
  if (reply.contains("pending") && reply["pending"].is_array())
    out["waiting"] = nlohmann::ordered_json::parse(reply["pending"].dump());
  const nlohmann::json* headsets = reply.contains("headsets") && reply["headsets"].is_array() ? &reply["headsets"] : nullptr;
  if (reply.contains("devices") && reply["devices"].is_array()) {
    for (const auto& device : reply["devices"]) {
      auto item = nlohmann::ordered_json::parse(device.dump());
      bool connected = false;
      if (headsets && device.is_object() && device.contains("id"))
        for (const auto& id : *headsets) connected = connected || id == device["id"];
      if (item.is_object()) item["connected"] = connected;
      out["devices"].push_back(std::move(item));
    }
  }
  out["connected"] = headsets ? headsets->size() : 0;
  if (reply.contains("session") && reply["session"].is_string()) out["session"] = reply["session"];
  if (reply.contains("listen") && reply["listen"].is_string()) out["listen"] = reply["listen"];
  return out;
}

}  // namespace ombrel_desktop::tmux_sync
