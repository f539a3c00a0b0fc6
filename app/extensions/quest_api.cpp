#include "app/extensions/quest_api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/extensions/strict_json.hpp"
#include "common/paths.hpp"
#include "service/core/frame.hpp"

namespace ombrel_desktop::extensions::quest {

namespace frames = ombrel::service;

namespace {

constexpr int kTimeoutMs = 2000;
const char* const kNoPort = "Quest settings are unavailable in this mode.";

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // An error text, or empty.
  std::string send(frames::Kind kind, uint32_t id, uint32_t sequence, std::string_view body) {
    auto bytes = frames::encodeFrame(kind, id, sequence,
                                     std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_text(errno == EAGAIN ? ETIMEDOUT : errno);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // The next frame; the error text when none arrives within the time-out.
  Result<frames::Frame> next() {
    while (true) {
      try {
        if (auto frame = reader_.next()) return std::move(*frame);
      } catch (const frames::WireError& e) {
        return failure(e.description());
      }
      uint8_t chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(system_text(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
      if (n == 0) return failure("the service closed the connection");
      reader_.append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
    }
  }

 private:
  int fd_;
  frames::FrameReader reader_;
};

Result<Connection> open_tcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(system_text(errno));
  Connection connection(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return failure(system_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, kTimeoutMs);
    if (ready == 0) return failure(system_text(ETIMEDOUT));
    if (ready < 0) return failure(system_text(errno));
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return failure(system_text(error));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{kTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connection;
}

struct Session {
  Connection connection;
  nlohmann::json state;
  bool confirms_settings = false;
};

std::string body_text(const frames::Frame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
}

Result<Session> connect(uint16_t port) {
  const std::string unreachable = "Couldn't reach the Ombrel service: ";
  auto tcp = open_tcp(port);
  if (!tcp) return failure(unreachable + tcp.error());
  Session session{std::move(*tcp), nullptr, false};
  if (auto error = session.connection.send(frames::Kind::hello, 0, 0,
                                           R"({"client":"ombrel-mac-app","protocol":1,"desktop_settings":true})");
      !error.empty())
    return failure(unreachable + error);
  while (true) {
    auto frame = session.connection.next();
    if (!frame) return failure("Couldn't read Quest settings: " + frame.error());
    if (frame->kind == frames::rawValue(frames::Kind::welcome)) {
      auto welcome = json::read_strict(body_text(*frame));
      session.confirms_settings = welcome && welcome->is_object() && welcome->value("settings_set_result", nlohmann::json()) == true;
    } else if (frame->kind == frames::rawValue(frames::Kind::settingsState)) {
      auto state = json::read_strict(body_text(*frame));
      if (!state) return failure("Invalid response to Quest settings: " + state.error());
      session.state = std::move(*state);
      return session;
    }
  }
}

bool one_of(const nlohmann::json& value, std::span<const char* const> names) {
  if (!value.is_string()) return false;
  auto text = value.get<std::string>();
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return text == n; });
}

}  // namespace

Result<nlohmann::json> get_state(std::optional<uint16_t> port) {
  if (!port) return failure(kNoPort);
  auto session = connect(*port);
  if (!session) return session.failed();
  const nlohmann::json& state = session->state;
  nlohmann::json result = nlohmann::json::object();
  auto member = [&](const char* key) { return state.is_object() && state.contains(key) ? state[key] : nlohmann::json(); };
  result["connected"] = member("connected").is_boolean() ? member("connected").get<bool>() : false;
  result["device"] = member("device").is_string() ? member("device") : nlohmann::json(nullptr);
  nlohmann::json appearance = nlohmann::json::object();
  nlohmann::json values = member("values");
  if (values.is_object()) {
    if (values.contains("environment_mode") && one_of(values["environment_mode"], kEnvironmentModes))
      appearance["environmentMode"] = values["environment_mode"];
    if (values.contains("terminal_theme") && one_of(values["terminal_theme"], kTerminalThemes))
      appearance["terminalTheme"] = values["terminal_theme"];
  }
  result["appearance"] = appearance;
  return result;
}

Result<void> set_appearance(std::optional<uint16_t> port, std::string_view appearance_json) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  try {
    auto parsed = json::read_strict(appearance_json);
    if (!parsed) throw json::FieldError(parsed.error(), "");
    json::Fields f(*parsed, "");
    f.deny_unknown({"environmentMode", "terminalTheme"});
    if (const auto* mode = f.find("environmentMode", true))
      values["environment_mode"] = json::as_variant(*mode, "environmentMode",
                                                    {"immersive", "selective-passthrough", "passthrough"});
    if (const auto* theme = f.find("terminalTheme", true))
      values["terminal_theme"] =
          json::as_variant(*theme, "terminalTheme",
                           {"mac", "catppuccin-mocha", "dracula", "nord", "tokyo-night", "gruvbox-dark",
                            "solarized-dark", "catppuccin-latte", "solarized-light"});
  } catch (const json::FieldError& e) {
    return failure(std::string("Invalid Quest appearance: ") + e.what());
  }
  if (values.empty()) return {};
  if (!port) return failure(kNoPort);
  auto session = connect(*port);
  if (!session) return session.failed();
  if (!session->confirms_settings) return failure("The Ombrel service needs an update to accept extension settings.");
  nlohmann::ordered_json body{{"values", values}};
  if (auto error = session->connection.send(frames::Kind::settingsSet, 1, 1, body.dump()); !error.empty())
    return failure("Couldn't send Quest settings: " + error);
  while (true) {
    auto frame = session->connection.next();
    if (!frame) return failure("The Ombrel service didn't confirm the Quest settings update: " + frame.error());
    if (frame->id != 1) continue;
    if (frame->kind == frames::rawValue(frames::Kind::error)) {
      auto reply = json::read_strict(body_text(*frame));
      if (reply && reply->is_object() && reply->contains("message") && (*reply)["message"].is_string())
        return failure((*reply)["message"].get<std::string>());
      return failure("The Ombrel service refused the Quest settings update.");
    }
    if (frame->kind == frames::rawValue(frames::Kind::settingsSetResult)) return {};
  }
}

Result<nlohmann::json> speech_status(std::optional<uint16_t> port, std::string_view recognizer) {
  if (recognizer != "wispr-flow") return failure("Unknown extension speech recognizer.");
  if (!port) return failure(kNoPort);
  auto session = connect(*port);
  if (!session) return session.failed();
  while (true) {
    auto frame = session->connection.next();
    if (!frame) return failure("Couldn't read Desktop speech status: " + frame.error());
    if (frame->kind != frames::rawValue(frames::Kind::speechStatus)) continue;
    auto status = json::read_strict(body_text(*frame));
    if (!status) return status.failed();
    if (status->is_object() && status->contains("wispr_flow") && (*status)["wispr_flow"].is_object())
      return (*status)["wispr_flow"];
    return failure("Wispr Flow status is unavailable.");
  }
}

Result<std::optional<std::string>> helper(std::string_view name) {
  const char* program = name == "warp" ? "ombrel-warp" : name == "orca-handoff" ? "ombrel-orca-handoff" : nullptr;
  if (!program) return failure("Unknown bundled Desktop helper.");
  std::filesystem::path candidate = ombrel::executableDirectory() / program;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::optional<std::string>(candidate.string());
  return std::optional<std::string>();
}

}  // namespace ombrel_desktop::extensions::quest
