#include "service/display/display_keyboard.hpp"

#include <algorithm>

#include "service/display/hid_usages.hpp"

namespace ombrel::display {

DisplayKeyboard::DisplayKeyboard(Post post, bool localCapsLock, std::function<Remapping()> mapping)
    : post_(std::move(post)), localCapsLock_(localCapsLock), mapping_(std::move(mapping)) {}

std::optional<uint32_t> DisplayKeyboard::mapped(uint32_t usage, const Remapping& remapping) {
  const uint64_t source = (uint64_t(7) << 32) | usage;
  for (auto it = remapping.rbegin(); it != remapping.rend(); ++it) {
    if (it->first != source) continue;
    uint64_t to = it->second;
    if ((to >> 32) == 7 && (to & 0xFFFFFFFFu) != 0) return static_cast<uint32_t>(to & 0xFFFFFFFFu);
    return std::nullopt;
  }
  return usage;
}

void DisplayKeyboard::send(uint32_t usage, bool down, bool repeat) {
  auto keycode = hid::x11Keycode(usage);
  if (!keycode) return;
  if (usage == hid::kCapsLock) {
    if (!down) return;
    if (localCapsLock_) {
      capsLockOn_ = !capsLockOn_;
      return;
    }
    // A press and release toggles the display's lock.
    post_(*keycode, true, false);
    post_(*keycode, false, false);
    return;
  }
  post_(*keycode, down, repeat);
}

void DisplayKeyboard::key(uint32_t usage, bool down, bool repeat) {
  auto held = std::find_if(held_.begin(), held_.end(), [&](auto& h) { return h.first == usage; });
  if (!down) {
    if (held == held_.end()) return;
    uint32_t sent = held->second;
    held_.erase(held);
    send(sent, false, false);
    return;
  }
  if (held != held_.end()) {
    if (!repeat || hid::isModifier(held->second) || held->second == hid::kCapsLock) return;
    send(held->second, true, true);
    return;
  }
  if (repeat) return;
  auto sent = mapped(usage, mapping_ ? mapping_() : Remapping{});
  if (!sent || !hid::x11Keycode(*sent)) return;
  held_.emplace_back(usage, *sent);
  send(*sent, true, false);
}

void DisplayKeyboard::releaseAll() {
  auto keys = std::move(held_);
  held_.clear();
  std::stable_partition(keys.begin(), keys.end(), [](auto& k) { return !hid::isModifier(k.second); });
  for (const auto& [usage, sent] : keys)
    if (sent != hid::kCapsLock) send(sent, false, false);
}

}  // namespace ombrel::display
