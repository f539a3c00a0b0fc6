#include "service/display/keyboard_capture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/portal/session_type.hpp"
#include "service/display/hid_usages.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

namespace {

using Mode = KeyboardRouting::Mode;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
std::unique_ptr<T, FreeDeleter> own(T* p) {
  return std::unique_ptr<T, FreeDeleter>(p);
}

// X modifier state to the headset's modifier bits.
uint8_t modifiersOf(uint32_t state) {
  uint8_t m = 0;
  if (state & XCB_MOD_MASK_SHIFT) m |= modifiers::shift;
  if (state & XCB_MOD_MASK_CONTROL) m |= modifiers::ctrl;
  if (state & XCB_MOD_MASK_1) m |= modifiers::alt;
  if (state & XCB_MOD_MASK_4) m |= modifiers::cmd;
  if (state & XCB_MOD_MASK_LOCK) m |= modifiers::caps;
  return m;
}

void ungrab(xcb_connection_t* c, uint16_t device) {
  xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, device);
  xcb_flush(c);
}

}  // namespace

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

KeyboardCapture::KeyboardCapture()
    : io_(platform::makeQueue("ombrel.keyboard.io")), sideEffects_(platform::makeQueue("ombrel.keyboard.side-effects")) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  watchdog_ = std::thread([this] { watchdog(); });
}

KeyboardCapture::~KeyboardCapture() {
  quit_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  watchdog_.join();
  ::close(wake_);
}

void KeyboardCapture::post(std::function<void()> work) {
  {
    std::lock_guard guard(lock_);
    work_.push_back(std::move(work));
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void KeyboardCapture::logLine(std::string line) {
  boost::asio::post(sideEffects_, [line = std::move(line)] { log(line); });
}

void KeyboardCapture::emit(nlohmann::json message) {
  if (!send_) return;
  boost::asio::post(io_, [send = send_, message = std::move(message)] { send(message); });
}

void KeyboardCapture::release() {
  bool had = !routing_.forwarded.empty();
  routing_.clear();
  if (had) emit({{"type", "release"}});
}

void KeyboardCapture::report() {
  bool capturing = grabbed_ && routing_.mode.kind == Mode::capturing;
  std::string reason;
  if (problem_) {
    reason = *problem_;
  } else if (routing_.mode.kind == Mode::paused) {
    reason = "paused";
  }
  std::string text = std::string(capturing ? "true" : "false") + " " + reason;
  if (reported_ == text) return;
  reported_ = text;
  nlohmann::json message = {{"type", "state"}, {"capturing", capturing}};
  if (!reason.empty()) message["reason"] = reason;
  emit(std::move(message));
}

void KeyboardCapture::request(bool capture, const void* requester, Send send) {
  post([this, capture, requester, send = std::move(send)]() mutable {
    {
      std::lock_guard guard(stateLock());
      if (state().stopped) return;
    }
    double now = uptimeSeconds();
    if (capture) {
      if (owner_ != requester) {
        release();
        owner_ = requester;
        send_ = std::move(send);
        reported_.reset();
      }
      leaseUntil_ = now + kLeaseSeconds;
      {
        std::lock_guard guard(stateLock());
        state().leaseDeadline = now + kDeadlineSeconds;
      }
      if (routing_.mode.kind != Mode::paused && routing_.mode.kind != Mode::capturing) routing_.mode = {Mode::capturing};
      if (!grabbed_) install(now);
    } else {
      if (owner_ != requester) return;
      switch (routing_.mode.kind) {
        case Mode::capturing:
        case Mode::paused:
        case Mode::draining:
          if (routing_.forwarded.empty() && routing_.swallowed.empty()) {
            routing_.mode = {};
            removeGrab();
            report();
            return;
          }
          routing_.mode = {Mode::returning, 0, now + KeyboardRouting::kHandBackSeconds};
          break;
        case Mode::off:
          removeGrab();
          report();
          return;
        case Mode::returning: break;
      }
      std::lock_guard guard(stateLock());
      double& deadline = state().leaseDeadline;
      if (deadline <= 0 || deadline > now + kStopDeadlineSeconds) deadline = now + kStopDeadlineSeconds;
    }
    report();
  });
}

void KeyboardCapture::setGhostShortcut(std::optional<std::pair<uint16_t, uint8_t>> chord, const void* owner,
                                       std::function<void()> dismiss) {
  post([this, chord, owner, dismiss = std::move(dismiss)]() mutable {
    if (!chord) {
      if (ghost_ && ghost_->owner == owner) ghost_.reset();
      return;
    }
    auto usage = hid::usageOfMacKeyCode(chord->first);
    auto keycode = usage ? hid::x11Keycode(*usage) : std::nullopt;
    if (!keycode) {
      if (ghost_ && ghost_->owner == owner) ghost_.reset();
      return;
    }
    ghost_ = Ghost{owner, Shortcut{*keycode, static_cast<uint8_t>(chord->second & modifiers::chord)}, std::move(dismiss)};
  });
}

void KeyboardCapture::disconnected(const void* owner) {
  post([this, owner] {
    if (ghost_ && ghost_->owner == owner) ghost_.reset();
    if (owner_ != owner) return;
    double now = uptimeSeconds();
    if (routing_.lapse(now)) emit({{"type", "release"}});
    owner_ = nullptr;
    send_ = nullptr;
    if (routing_.mode.kind != Mode::off) {
      std::lock_guard guard(stateLock());
      double& deadline = state().leaseDeadline;
      if (deadline <= 0 || deadline > now + kStopDeadlineSeconds) deadline = now + kStopDeadlineSeconds;
    } else {
      removeGrab();
    }
    logLine("keyboard capture: the headset disconnected");
  });
}

void KeyboardCapture::stopNow() {
  std::shared_ptr<KeyboardCapture> capture;
  {
    std::lock_guard guard(stateLock());
    auto& s = state();
    s.stopped = true;
    if (s.grabbing) ungrab(s.grabbing, s.grabbedDevice);
    s.grabbing = nullptr;
    capture = s.capture.lock();
  }
  if (!capture) return;
  capture->post([c = capture.get()] {
    c->release();
    c->routing_.mode = {};
    bool had = c->grabbed_;
    c->grabbed_ = false;
    if (had) c->logLine("keyboard capture: off, the keyboard is the computer's");
    c->owner_ = nullptr;
    c->send_ = nullptr;
  });
}

void KeyboardCapture::fail(const std::string& problem, const std::string& why) {
  routing_.clear();
  routing_.mode = {};
  if (problem_ == problem) return;
  logLine(why.empty() ? "keyboard capture: the X server refused to hand over the keyboard, so it stays the computer's"
                      : why);
  problem_ = problem;
}

void KeyboardCapture::install(double now) {
  {
    std::lock_guard guard(stateLock());
    if (state().stopped) return;
  }
  if (problem_ && now < nextInstall_) return;
  nextInstall_ = now + kRetrySeconds;
  // A Wayland compositor hands no program the keyboard (XWayland's X server
  // sees only the keys of X programs' windows), and global shortcuts, where
  // a desktop offers them, are chords, not the whole keyboard.
  if (platform::sessionType() == platform::SessionType::wayland)
    return fail("unavailable",
                "keyboard capture: a Wayland desktop lets no program take its keyboard, so it stays the computer's");
  if (!x_) {
    x_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x_)) {
      xcb_disconnect(x_);
      x_ = nullptr;
      return fail("unavailable");
    }
    auto* input = xcb_get_extension_data(x_, &xcb_input_id);
    auto* test = xcb_get_extension_data(x_, &xcb_test_id);
    if (!input || !input->present || !test || !test->present) {
      xcb_disconnect(x_);
      x_ = nullptr;
      return fail("unavailable");
    }
    xiOpcode_ = input->major_opcode;
    own(xcb_input_xi_query_version_reply(x_, xcb_input_xi_query_version(x_, 2, 2), nullptr));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    auto devices =
        own(xcb_input_xi_query_device_reply(x_, xcb_input_xi_query_device(x_, XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
    if (devices)
      for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it))
        if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) keyboard_ = it.data->deviceid;
  }
  uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
  auto reply = own(xcb_input_xi_grab_device_reply(
      x_,
      xcb_input_xi_grab_device(x_, root_, XCB_CURRENT_TIME, XCB_NONE, keyboard_, XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
      nullptr));
  if (!keyboard_ || !reply || reply->status != XCB_GRAB_STATUS_SUCCESS) return fail("unavailable");
  {
    std::lock_guard guard(stateLock());
    if (state().stopped) {
      ungrab(x_, keyboard_);
      return;
    }
    state().grabbing = x_;
    state().grabbedDevice = keyboard_;
    state().stalled = false;
    state().heartbeat = now;
    state().leaseDeadline = now + kDeadlineSeconds;
  }
  grabbed_ = true;
  problem_.reset();
  nextPoll_ = now + kPollSeconds;
  logLine("keyboard capture: on (Control-Alt-Super-K switches the keyboard back and forth)");
}

void KeyboardCapture::cleanUp() {
  bool had = grabbed_;
  grabbed_ = false;
  if (had) logLine("keyboard capture: off, the keyboard is the computer's");
}

void KeyboardCapture::removeGrab() {
  {
    std::lock_guard guard(stateLock());
    if (state().grabbing == x_) state().grabbing = nullptr;
  }
  if (x_ && grabbed_) ungrab(x_, keyboard_);
  if (x_) {
    xcb_disconnect(x_);
    x_ = nullptr;
  }
  cleanUp();
}

void KeyboardCapture::passThrough(uint16_t keycode, bool press) {
  // Let go for the length of one fake key, so the key reaches the focused
  // window and not this grab; the server runs the three in order.
  xcb_input_xi_ungrab_device(x_, XCB_CURRENT_TIME, keyboard_);
  // A press is put back on XTest's own device; when another program's XTest
  // press of the same key is what was grabbed, that device already holds the
  // key down and would drop a second press, so let it go first.
  if (press)
    xcb_test_fake_input(x_, XCB_KEY_RELEASE, static_cast<uint8_t>(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(x_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode), XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  // The server queues fake input; a round trip lets it deliver the key before the grab returns.
  own(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr));
  uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
  auto cookie = xcb_input_xi_grab_device(x_, root_, XCB_CURRENT_TIME, XCB_NONE, keyboard_,
                                         XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask);
  xcb_discard_reply(x_, cookie.sequence);
  xcb_flush(x_);
}

void KeyboardCapture::handleKey(uint16_t keycode, bool press, bool repeat, uint16_t xstate, double now) {
  auto before = routing_.mode.kind;
  bool hadForwarded = !routing_.forwarded.empty();
  std::optional<Shortcut> ghost;
  if (ghost_) ghost = ghost_->chord;
  auto phase = !press ? KeyPhase::up : repeat ? KeyPhase::repeat : KeyPhase::down;
  KeyDecision decision = routing_.key(keycode, phase, modifiersOf(xstate), now, ghost);
  if (routing_.mode.kind != before) {
    switch (routing_.mode.kind) {
      case Mode::capturing: logLine("keyboard capture: switched to the headset (Control-Alt-Super-K)"); break;
      case Mode::paused: logLine("keyboard capture: switched to the computer (Control-Alt-Super-K)"); break;
      case Mode::off:
        if (hadForwarded) emit({{"type", "release"}});
        logLine("keyboard capture: switched to the computer immediately (Control-Alt-Super-K)");
        removeGrab();
        break;
      default: break;
    }
    report();
  }
  switch (decision.kind) {
    case KeyDecision::pass:
      if (grabbed_) passThrough(keycode, press);
      break;
    case KeyDecision::swallow: break;
    case KeyDecision::ghostShortcut:
      if (ghost_ && ghost_->dismiss) boost::asio::post(sideEffects_, ghost_->dismiss);
      break;
    case KeyDecision::send: emit(decision.message.body()); break;
  }
}

void KeyboardCapture::poll(double now) {
  {
    std::lock_guard guard(stateLock());
    state().heartbeat = now;
    if (state().stopped || state().grabbing != x_) {
      if (grabbed_) {
        release();
        routing_.mode = {};
        cleanUp();
        if (state().stalled) {
          // A thread that stalls once may stall again: wait before grabbing anew.
          problem_ = "unavailable";
          nextInstall_ = now + kStallRetrySeconds;
        }
        state().stalled = false;
        report();
      }
      return;
    }
  }
  auto kind = routing_.mode.kind;
  if ((kind == Mode::capturing || kind == Mode::paused) && now > leaseUntil_) {
    if (routing_.lapse(now)) emit({{"type", "release"}});
    if (routing_.mode.kind == Mode::off) {
      logLine("keyboard capture: the headset stopped asking while paused; letting go of the keyboard");
      removeGrab();
      report();
      return;
    }
    {
      std::lock_guard guard(stateLock());
      double& deadline = state().leaseDeadline;
      if (deadline <= 0 || deadline > now + kStopDeadlineSeconds) deadline = now + kStopDeadlineSeconds;
    }
    logLine("keyboard capture: the headset stopped asking; the keyboard goes back to the computer once typing pauses");
  }
  auto tick = routing_.tick(now);
  if (tick.keysDropped) emit({{"type", "release"}});
  if (tick.becameOff) removeGrab();
  report();
}

void KeyboardCapture::run() {
  setThreadName("ombrel.keyboard");
  while (!quit_) {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard guard(lock_);
      work.swap(work_);
    }
    for (auto& item : work) item();
    double now = uptimeSeconds();
    if (x_) {
      while (auto* raw = xcb_poll_for_event(x_)) {
        auto event = own(raw);
        if ((event->response_type & 0x7F) != XCB_GE_GENERIC) continue;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event.get());
        if (ge->extension != xiOpcode_ || !grabbed_) continue;
        if (ge->event_type != XCB_INPUT_KEY_PRESS && ge->event_type != XCB_INPUT_KEY_RELEASE) continue;
        auto* key = reinterpret_cast<xcb_input_key_press_event_t*>(event.get());
        handleKey(static_cast<uint16_t>(key->detail), ge->event_type == XCB_INPUT_KEY_PRESS,
                  (key->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0, static_cast<uint16_t>(key->mods.effective),
                  uptimeSeconds());
      }
      if (xcb_connection_has_error(x_)) {
        // The server is gone, and the grab with it.
        if (grabbed_) {
          release();
          routing_.mode = {};
          removeGrab();
          report();
        }
        {
          std::lock_guard guard(stateLock());
          if (state().grabbing == x_) state().grabbing = nullptr;
        }
        xcb_disconnect(x_);
        x_ = nullptr;
      }
    }
    if (grabbed_ && now >= nextPoll_) {
      poll(now);
      nextPoll_ = now + kPollSeconds;
    } else if (!grabbed_) {
      std::lock_guard guard(stateLock());
      state().heartbeat = now;
    }
    int timeoutMs = grabbed_ ? std::max(0, static_cast<int>((nextPoll_ - uptimeSeconds()) * 1000) + 1) : 1000;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {x_ ? xcb_get_file_descriptor(x_) : -1, POLLIN, 0}};
    ::poll(fds, x_ ? 2 : 1, timeoutMs);
    uint64_t drained;
    while (::read(wake_, &drained, sizeof drained) > 0) {
    }
  }
  if (x_) xcb_disconnect(x_);
}

void KeyboardCapture::watchdog() {
  setThreadName("ombrel.keyboard.watchdog");
  while (!quit_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double now = uptimeSeconds();
    std::string line;
    std::function<void()> parentGone;
    {
      std::lock_guard guard(stateLock());
      auto& s = state();
      if (!s.grabbing) continue;
      if (s.stopped) {
        ungrab(s.grabbing, s.grabbedDevice);
        s.grabbing = nullptr;
        continue;
      }
      if (s.parentPid > 1 && (::getppid() != s.parentPid || (::kill(s.parentPid, 0) != 0 && errno == ESRCH))) {
        line = "keyboard capture: Ombrel Desktop (pid " + std::to_string(s.parentPid) + ") is gone; let go of the keyboard";
        parentGone = s.onParentGone;
      } else if (s.heartbeat > 0 && now - s.heartbeat > kStallSeconds) {
        line = "keyboard capture: the capture thread stalled; let go of the keyboard to protect it";
        s.stalled = true;
      } else if (s.leaseDeadline > 0 && s.leaseDeadline < now) {
        line = "keyboard capture: lease watchdog let go of the keyboard";
      } else {
        continue;
      }
      ungrab(s.grabbing, s.grabbedDevice);
      s.grabbing = nullptr;
    }
    log(line);
    if (parentGone) {
      stopNow();
      parentGone();
    }
    // The capture thread notices at its next poll that the grab is gone.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

}  // namespace ombrel::display
