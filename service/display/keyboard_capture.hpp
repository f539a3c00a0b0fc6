#pragma once
// Keyboard capture for the headset, with the ghost shortcut.
//
// Not built on this platform yet: keyboard capture never grabs the keyboard.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"

namespace ombrel::display {

class KeyboardCapture {
 public:
  using Send = std::function<void(nlohmann::json)>;
  struct State {
    std::weak_ptr<KeyboardCapture> capture;
    bool stopped = false;
    int32_t parentPid = 0;
    std::function<void()> onParentGone;
  };
  static std::mutex& stateLock();
  static State& state();  // guarded by stateLock()
  static std::shared_ptr<KeyboardCapture> shared();

  void request(bool capture, const void* requester, Send send);
  void setGhostShortcut(std::optional<std::pair<uint16_t, uint8_t>> chord, const void* owner, std::function<void()> dismiss);
  void disconnected(const void* owner);
  static void stopNow();

 private:
  std::mutex lock_;
  struct Shortcut {
    const void* owner;
    std::pair<uint16_t, uint8_t> chord;
    std::function<void()> dismiss;
  };
  std::vector<Shortcut> shortcuts_;
};

}  // namespace ombrel::display
