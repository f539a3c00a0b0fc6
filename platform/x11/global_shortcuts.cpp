#include "platform/x11/global_shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/thread_name.hpp"

namespace ombrel::x11 {

namespace {

// Caps Lock and Num Lock (Mod2 on every common keymap) in every combination.
constexpr uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t kMeaningful = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

uint16_t maskOf(uint8_t modifiers) {
  uint16_t mask = 0;
  if (modifiers & kShortcutShift) mask |= XCB_MOD_MASK_SHIFT;
  if (modifiers & kShortcutControl) mask |= XCB_MOD_MASK_CONTROL;
  if (modifiers & kShortcutAlt) mask |= XCB_MOD_MASK_1;
  if (modifiers & kShortcutSuper) mask |= XCB_MOD_MASK_4;
  return mask;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(const std::string& display) : connection_(display) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw Error("no event descriptor for the shortcut thread");
  thread_ = std::thread([this] { run(); });
}

GlobalShortcuts::~GlobalShortcuts() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

std::vector<xcb_keycode_t> GlobalShortcuts::keycodesOf(uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection_.get());
  xcb_keycode_t first = setup->min_keycode, last = setup->max_keycode;
  auto reply = own(xcb_get_keyboard_mapping_reply(
      connection_.get(), xcb_get_keyboard_mapping(connection_.get(), first, uint8_t(last - first + 1)), nullptr));
  std::vector<xcb_keycode_t> out;
  if (!reply) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  int perCode = reply->keysyms_per_keycode;
  int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  // Letters are listed by their lower-case keysym; an upper-case one names the same key.
  uint32_t other = (keysym >= 'a' && keysym <= 'z') ? keysym - 32 : (keysym >= 'A' && keysym <= 'Z') ? keysym + 32 : keysym;
  for (int code = 0; perCode > 0 && code * perCode < count; ++code) {
    for (int column = 0; column < perCode && column < 2; ++column) {
      uint32_t sym = syms[code * perCode + column];
      if (sym != 0 && (sym == keysym || sym == other)) {
        out.push_back(xcb_keycode_t(first + code));
        break;
      }
    }
  }
  return out;
}

std::variant<uint32_t, std::string> GlobalShortcuts::add(uint8_t modifiers, uint32_t keysym,
                                                         std::function<void()> pressed) {
  Grab grab;
  grab.mask = maskOf(modifiers);
  grab.pressed = std::move(pressed);
  grab.keycodes = keycodesOf(keysym);
  if (grab.keycodes.empty()) return std::string("this keyboard has no such key");
  xcb_connection_t* c = connection_.get();
  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t code : grab.keycodes)
    for (uint16_t ignored : kIgnored)
      cookies.push_back(xcb_grab_key_checked(c, 1, connection_.root(), grab.mask | ignored, code, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
  bool taken = false;
  for (auto cookie : cookies)
    if (auto error = own(xcb_request_check(c, cookie))) taken = true;
  if (taken) {
    release(grab);
    connection_.flush();
    return std::string("another program already uses it");
  }
  connection_.flush();
  std::lock_guard guard(lock_);
  uint32_t id = next_++;
  grabs_.emplace(id, std::move(grab));
  return id;
}

void GlobalShortcuts::release(const Grab& grab) {
  for (xcb_keycode_t code : grab.keycodes)
    for (uint16_t ignored : kIgnored) xcb_ungrab_key(connection_.get(), code, connection_.root(), grab.mask | ignored);
}

void GlobalShortcuts::remove(uint32_t id) {
  std::lock_guard guard(lock_);
  auto it = grabs_.find(id);
  if (it == grabs_.end()) return;
  release(it->second);
  connection_.flush();
  grabs_.erase(it);
}

void GlobalShortcuts::run() {
  ombrel::setThreadName("global keys");
  pollfd fds[2] = {{connection_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stopping_ && !connection_.broken()) {
    if (::poll(fds, 2, -1) < 0) continue;
    while (auto* raw = xcb_poll_for_event(connection_.get())) {
      auto event = own(raw);
      if ((event->response_type & 0x7F) != XCB_KEY_PRESS) continue;
      auto* press = reinterpret_cast<xcb_key_press_event_t*>(event.get());
      std::function<void()> handler;
      {
        std::lock_guard guard(lock_);
        for (const auto& [id, grab] : grabs_) {
          bool key = false;
          for (auto code : grab.keycodes) key = key || code == press->detail;
          if (key && (press->state & kMeaningful) == grab.mask) handler = grab.pressed;
        }
      }
      if (handler) handler();
    }
  }
}

}  // namespace ombrel::x11
