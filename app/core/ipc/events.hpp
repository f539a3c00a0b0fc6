#pragma once
// Events from the app to its pages: a named event with a JSON payload sent to
// the window of a label ("main", "viewer"). Every place a page can live (a
// web view of the shell, a page connected over the loopback back-end's
// WebSocket) subscribes under its window's label; an event for a label with
// no subscriber is dropped.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ombrel_desktop::ipc {

using Json = nlohmann::ordered_json;

class Events {
 public:
  using Deliver = std::function<void(const std::string& name, const Json& payload)>;

  // `deliver` runs on the emitting thread; it must not call back into Events.
  uint64_t subscribe(std::string window, Deliver deliver);
  void unsubscribe(uint64_t id);

  // Sends the event to every subscriber of `window`; returns how many got it.
  std::size_t emit(const std::string& window, const std::string& name, const Json& payload);

  // Whether some page of that window is there to receive events.
  bool hasWindow(const std::string& window) const;

 private:
  struct Subscriber {
    std::string window;
    Deliver deliver;
  };
  mutable std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<uint64_t, Subscriber> subscribers_;
};

// The app's one event hub.
Events& events();

// Sends the event `name` with `payload` to the pages of window `window`.
// Callable from any thread.
inline std::size_t emitEvent(const std::string& window, const std::string& name, const Json& payload = nullptr) {
  return events().emit(window, name, payload);
}

// The event name under which messages of a page-created channel arrive.
inline std::string channelEvent(const std::string& channel) { return "channel:" + channel; }

}  // namespace ombrel_desktop::ipc
