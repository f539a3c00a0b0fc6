#pragma once
// Tests: a small terminal service speaking pelk.terminal/2 JSON lines on a
// private Unix socket. It answers session.snapshot, session.events (an
// initial snapshot, then whatever the test pushes), terminal.attach (a render
// snapshot of a small screen, then patches), the viewer controls and the
// input mutations, which it records; typed text shows up on the terminal's
// row 1 as a patch. A test can replace the handler of any operation.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelk_bridge::fake {

using Json = nlohmann::json;

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd) {}
  ~FakeConnection() { ::close(fd_); }
  void send_raw(const std::string& bytes) {
    std::lock_guard guard(lock_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const Json& value) { send_raw(value.dump() + "\n"); }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex lock_;
};

inline Json response(const Json& id, Json result) {
  return Json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", id}, {"ok", true}, {"result", std::move(result)}};
}
inline Json refusal(const Json& id, const std::string& code, const std::string& message) {
  return Json{{"protocol", "pelk.terminal/2"}, {"type", "response"}, {"id", id}, {"ok", false},
              {"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}
inline Json stream_item(const std::string& stream, Json item) {
  return Json{{"protocol", "pelk.terminal/2"}, {"type", "stream_item"}, {"stream_id", stream}, {"item", std::move(item)}};
}
inline Json stream_end(const std::string& stream, const std::string& reason) {
  return Json{{"protocol", "pelk.terminal/2"}, {"type", "stream_end"}, {"stream_id", stream}, {"reason", reason}};
}

// The snapshot object of the fixture session (four terminals).
inline Json fixture_snapshot() {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/terminal/documents/testdata/session_snapshot.jsonl");
  std::string line;
  std::getline(in, line);
  return Json::parse(line)["item"]["snapshot"];
}

inline Json render_row(int index, const std::string& text) {
  Json runs = Json::array();
  if (!text.empty()) runs.push_back({{"text", text}, {"fg", nullptr}, {"bg", nullptr}, {"attrs", 0}});
  return Json{{"row", index}, {"runs", runs}};
}

class FakeTerminalService {
 public:
  using Handler = std::function<void(const std::shared_ptr<FakeConnection>&, const Json& request)>;

  explicit FakeTerminalService(std::filesystem::path path) : path_(std::move(path)) {
    session_ = fixture_snapshot();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("fake terminal service cannot listen");
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~FakeTerminalService() { stop(); }

  // Stops accepting and closes every connection (the service "restarts"
  // when a new one is made on the same path).
  void stop() {
    if (stopped_.exchange(true)) return;
    accepter_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
    std::vector<std::shared_ptr<FakeConnection>> all;
    {
      std::lock_guard guard(lock_);
      all = connections_;
    }
    for (auto& c : all) c->shutdown();
    for (auto& t : readers_) t.join();
  }

  void on(const std::string& operation, Handler handler) {
    std::lock_guard guard(lock_);
    handlers_[operation] = std::move(handler);
  }

  // Requests received so far, in order.
  std::vector<Json> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  std::vector<Json> requests_of(const std::string& operation) {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r.value("operation", "") == operation) out.push_back(r);
    return out;
  }
  // Waits until `count` requests of `operation` came.
  bool wait_requests(const std::string& operation, std::size_t count,
                     std::chrono::milliseconds limit = ombrel::testing::kPatience) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      std::size_t n = 0;
      for (auto& r : requests_)
        if (r.value("operation", "") == operation) ++n;
      return n >= count;
    });
  }

  // Session stream control.
  void publish(const Json& item) {
    for (auto& [conn, stream] : events()) conn->send(stream_item(stream, item));
  }
  void end_events(const std::string& reason) {
    for (auto& [conn, stream] : events()) conn->send(stream_end(stream, reason));
  }
  std::vector<std::pair<std::shared_ptr<FakeConnection>, std::string>> events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  void set_session(Json snapshot) {
    std::lock_guard guard(lock_);
    session_ = std::move(snapshot);
  }
  Json session() {
    std::lock_guard guard(lock_);
    return session_;
  }

  // Attach stream control.
  struct Attached {
    std::shared_ptr<FakeConnection> connection;
    std::string stream;
    std::string terminal;
  };
  std::vector<Attached> attached(const std::string& terminal) {
    std::lock_guard guard(lock_);
    std::vector<Attached> out;
    for (auto& a : attached_)
      if (a.terminal == terminal) out.push_back(a);
    return out;
  }
  void patch(const std::string& terminal, const Json& render) {
    for (auto& a : attached(terminal))
      a.connection->send(stream_item(a.stream, {{"kind", "patch"}, {"terminal_id", terminal}, {"render", render}}));
  }
  void end_attach(const std::string& terminal, const std::string& reason) {
    for (auto& a : attached(terminal)) a.connection->send(stream_end(a.stream, reason));
    std::lock_guard guard(lock_);
    std::erase_if(attached_, [&](auto& a) { return a.terminal == terminal; });
  }

  static Json cursor(int x, int y) {
    return Json{{"x", x}, {"y", y}, {"style", "block"}, {"blink", true}, {"visible", true}, {"color", nullptr}};
  }
  Json screen_snapshot(const std::string& terminal) {
    std::lock_guard guard(lock_);
    auto& lines = screens_[terminal];
    if (lines.empty()) lines = {"$ " + terminal, "", ""};
    Json rows = Json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) rows.push_back(render_row(static_cast<int>(i), lines[i]));
    return Json{{"kind", "snapshot"},
                {"terminal_id", terminal},
                {"render",
                 {{"size", {{"cols", 20}, {"rows", static_cast<int>(lines.size())}}},
                  {"cursor", cursor(2, 0)},
                  {"default_fg", "#ffffff"},
                  {"default_bg", "#000000"},
                  {"rows", rows},
                  {"scrollback_rows", 0}}}};
  }

 private:
  void accept_loop() {
    while (!stopped_) {
      pollfd watch{listen_fd_, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto conn = std::make_shared<FakeConnection>(fd);
      std::lock_guard guard(lock_);
      connections_.push_back(conn);
      readers_.emplace_back([this, conn] { read_loop(conn); });
    }
  }

  void read_loop(std::shared_ptr<FakeConnection> conn) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(conn->fd(), chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        Json request = Json::parse(line, nullptr, false);
        Handler handler;
        {
          std::lock_guard guard(lock_);
          requests_.push_back(request);
          auto it = handlers_.find(request.value("operation", ""));
          if (it != handlers_.end()) handler = it->second;
        }
        changed_.notify_all();
        if (handler) handler(conn, request);
        else serve(conn, request);
      }
    }
    std::lock_guard guard(lock_);
    std::erase_if(events_, [&](auto& e) { return e.first == conn; });
    std::erase_if(attached_, [&](auto& a) { return a.connection == conn; });
  }

  void serve(const std::shared_ptr<FakeConnection>& conn, const Json& request) {
    const std::string op = request.value("operation", "");
    const Json& id = request["id"];
    const Json params = request.value("params", Json::object());
    if (op == "session.snapshot") {
      conn->send(response(id, session()));
    } else if (op == "session.events") {
      const std::string stream = params.value("stream_id", "");
      conn->send(response(id, {{"stream_id", stream}, {"cursor", "c1"}}));
      conn->send(stream_item(stream, {{"kind", "snapshot"}, {"reset_reason", "initial"}, {"snapshot", session()}, {"cursor", "c1"}}));
      std::lock_guard guard(lock_);
      events_.emplace_back(conn, stream);
    } else if (op == "terminal.attach") {
      const std::string terminal = params.value("terminal", "");
      const std::string stream = params.value("stream_id", "");
      bool known = false;
      const Json current = session();
      for (auto& t : current["terminals"])
        if (t["id"] == terminal) known = true;
      if (!known) {
        conn->send(refusal(id, "selector.not_found", "no terminal " + terminal));
        return;
      }
      conn->send(response(id, {{"stream_id", stream}, {"attachment_lease", "lease_" + terminal}, {"terminal_id", terminal}}));
      {
        std::lock_guard guard(lock_);
        attached_.push_back({conn, stream, terminal});
      }
      conn->send(stream_item(stream, screen_snapshot(terminal)));
    } else if (op == "terminal.viewer.resize" || op == "terminal.viewer.release") {
      conn->send(response(id, {{"accepted", true}}));
    } else if (op == "terminal.input.write") {
      const std::string terminal = params.value("terminal", "");
      std::string text = params.value("text", "");
      std::erase(text, '\n');
      conn->send(response(id, {{"accepted", true}}));
      {
        std::lock_guard guard(lock_);
        auto& lines = screens_[terminal];
        if (lines.size() > 1) lines[1] = text;
      }
      patch(terminal, {{"cursor", cursor(static_cast<int>(text.size()), 1)}, {"rows", Json::array({render_row(1, text)})}});
    } else {
      conn->send(response(id, Json::object()));
    }
  }

  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread accepter_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeConnection>> connections_;
  std::vector<std::thread> readers_;
  std::map<std::string, Handler> handlers_;
  std::vector<Json> requests_;
  Json session_;
  std::vector<std::pair<std::shared_ptr<FakeConnection>, std::string>> events_;
  std::vector<Attached> attached_;
  std::map<std::string, std::vector<std::string>> screens_;
};

using ombrel::testing::TempDir;

}  // namespace pelk_bridge::fake
