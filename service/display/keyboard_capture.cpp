#include "keyboard_capture.hpp"

namespace ombrel::display {

std::mutex& KeyboardCapture::stateLock() {
  static auto* m = new std::mutex();
  return *m;
}

KeyboardCapture::State& KeyboardCapture::state() {
  static auto* s = new State();
  return *s;
}

std::shared_ptr<KeyboardCapture> KeyboardCapture::shared() {
  std::lock_guard guard(stateLock());
  if (auto existing = state().capture.lock()) return existing;
  static auto* keep = new std::shared_ptr<KeyboardCapture>(std::make_shared<KeyboardCapture>());
  state().capture = *keep;
  return *keep;
}

void KeyboardCapture::request(bool, const void*, Send) {
  // No keyboard grab on this platform yet: the request is not granted.
}

void KeyboardCapture::setGhostShortcut(std::optional<std::pair<uint16_t, uint8_t>> chord, const void* owner,
                                       std::function<void()> dismiss) {
  std::lock_guard guard(lock_);
  std::erase_if(shortcuts_, [owner](const Shortcut& s) { return s.owner == owner; });
  if (chord) shortcuts_.push_back({owner, *chord, std::move(dismiss)});
}

void KeyboardCapture::disconnected(const void* owner) {
  std::lock_guard guard(lock_);
  std::erase_if(shortcuts_, [owner](const Shortcut& s) { return s.owner == owner; });
}

void KeyboardCapture::stopNow() {
  std::lock_guard guard(stateLock());
  state().stopped = true;
}

}  // namespace ombrel::display
