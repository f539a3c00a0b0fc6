#pragma once
// What the window-sharing tests share: windows of one flat colour on a test X
// display (made by this process), and a record of the messages a session sends.
// Tests that use it link ombrel_platform_x11.
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_connection.hpp"

namespace ombrel::windows::testing {

// Closes a session at the end of a test and waits until the last piece of its
// work has let it go, so none of it still runs while the test program exits
// (its peer connection and capture threads would meet a half-torn-down
// process).
template <typename Session>
void endSession(std::shared_ptr<Session>& session) {
  if (!session) return;
  std::weak_ptr<Session> weak = session;
  session->close();
  session.reset();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!weak.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Ends the session when the test leaves its scope, on every path.
template <typename Session>
class SessionEnd {
 public:
  explicit SessionEnd(std::shared_ptr<Session>& session) : session_(session) {}
  ~SessionEnd() { endSession(session_); }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

 private:
  std::shared_ptr<Session>& session_;
};

// Plain windows painted by the X server with a background colour.
class ColourWindows {
 public:
  // Windows that say they belong to process `pid` (another than the tests').
  ColourWindows(const std::string& display, int32_t pid) : x_(display), pid_(pid) {}

  uint32_t open(const std::string& title, uint32_t rgb, int width, int height, int x = 40, int y = 40) {
    auto* c = x_.get();
    uint32_t id = xcb_generate_id(c);
    uint32_t values[] = {rgb, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, x_.root(), static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    const char cls[] = "colour\0Colour";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
    uint32_t pid = static_cast<uint32_t>(pid_);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, id);
    x_.sync();
    return id;
  }
  // Whether the window is mapped and viewable (a window manager maps it a little later).
  bool viewable(uint32_t id) {
    auto* c = x_.get();
    auto attributes = x11::own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  void resize(uint32_t id, int width, int height) {
    uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    xcb_configure_window(x_.get(), id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    x_.sync();
  }
  void retitle(uint32_t id, const std::string& title) {
    xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, id, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    x_.sync();
  }
  void unmap(uint32_t id) {
    xcb_unmap_window(x_.get(), id);
    x_.sync();
  }
  void map(uint32_t id) {
    xcb_map_window(x_.get(), id);
    x_.sync();
  }
  void close(uint32_t id) {
    xcb_destroy_window(x_.get(), id);
    x_.sync();
  }
  x11::Connection& connection() { return x_; }

 private:
  x11::Connection x_;
  int32_t pid_;
};

// The messages a session sent, in order; waits for one of a type.
class SentMessages {
 public:
  void operator()(const nlohmann::json& message) {
    std::lock_guard guard(lock_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  std::vector<nlohmann::json> all() {
    std::lock_guard guard(lock_);
    return messages_;
  }
  size_t size() {
    std::lock_guard guard(lock_);
    return messages_.size();
  }
  // The first message at or after `from` that matches, waiting up to `timeout`.
  std::optional<nlohmann::json> wait(const std::function<bool(const nlohmann::json&)>& match, size_t from = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     size_t* at = nullptr) {
    std::unique_lock guard(lock_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(guard, timeout, [&] {
      for (size_t i = from; i < messages_.size(); ++i)
        if (match(messages_[i])) {
          found = messages_[i];
          if (at) *at = i;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<nlohmann::json> waitType(const std::string& type, size_t from = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                         size_t* at = nullptr) {
    return wait([&](const nlohmann::json& m) { return m.value("type", "") == type; }, from, timeout, at);
  }
  std::vector<nlohmann::json> ofType(const std::string& type) {
    std::vector<nlohmann::json> list;
    for (auto& m : all())
      if (m.value("type", "") == type) list.push_back(m);
    return list;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> messages_;
};

}  // namespace ombrel::windows::testing
