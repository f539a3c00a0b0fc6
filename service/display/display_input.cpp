#include "service/display/display_input.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "service/display/display_keyboard.hpp"
#include "service/display/video_frame.hpp"
#include "service/display/injector.hpp"
#include "service/display/x_injector.hpp"

namespace ombrel::display {

namespace {

uint8_t xButton(const std::string& button) { return button == "middle" ? 2 : button == "right" ? 3 : 1; }

double distance(InputPoint a, InputPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

int64_t integer(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return 0;
  double value = it->get<double>();
  if (it->is_number_integer() && !it->is_number_unsigned()) value = static_cast<double>(it->get<int64_t>());
  if (std::isnan(value)) return 0;
  value = std::trunc(std::clamp(value, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
  return static_cast<int64_t>(value);
}

std::string text(const nlohmann::json& message, const char* key, const std::string& fallback = {}) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

InputPoint DisplayInput::point(double u, double v, const x11::Rect& r) {
  auto clamp = [](double t) { return t <= 0 ? 0.0 : t > 1 ? 1.0 : t; };
  return {r.x + clamp(u) * std::max(r.width - 1, 0), r.y + clamp(v) * std::max(r.height - 1, 0)};
}

std::optional<uint32_t> DisplayInput::keysym(const std::string& name) {
  static const std::pair<const char*, uint32_t> named[] = {
      {"enter", 0xFF0D},  {"return", 0xFF0D}, {"tab", 0xFF09},    {"space", 0x20},    {"backspace", 0xFF08},
      {"escape", 0xFF1B}, {"delete", 0xFFFF}, {"home", 0xFF50},   {"end", 0xFF57},    {"pageup", 0xFF55},
      {"pagedown", 0xFF56}, {"left", 0xFF51}, {"right", 0xFF53},  {"down", 0xFF54},   {"up", 0xFF52},
      {"f1", 0xFFBE},     {"f2", 0xFFBF},     {"f3", 0xFFC0},     {"f4", 0xFFC1},     {"f5", 0xFFC2},
      {"f6", 0xFFC3},     {"f7", 0xFFC4},     {"f8", 0xFFC5},     {"f9", 0xFFC6},     {"f10", 0xFFC7},
      {"f11", 0xFFC8},    {"f12", 0xFFC9},
  };
  std::string key = lower(name);
  for (const auto& [n, sym] : named)
    if (key == n) return sym;
  // The characters of the US layout's keys, unshifted: their key syms are their code points.
  static const std::string layout = "asdfhgzxcvbqweryt123465=97-80]ou[iplj'k;\\,/nm.`";
  if (key.size() == 1 && layout.find(key[0]) != std::string::npos) return static_cast<uint32_t>(key[0]);
  return std::nullopt;
}

std::vector<uint32_t> DisplayInput::modifierKeysyms(const nlohmann::json& names) {
  bool cmd = false, ctrl = false, alt = false, shift = false;
  if (names.is_array())
    for (const auto& n : names) {
      if (!n.is_string()) continue;
      std::string name = lower(n.get<std::string>());
      cmd |= name == "cmd" || name == "command" || name == "meta" || name == "super";
      ctrl |= name == "ctrl" || name == "control";
      alt |= name == "alt" || name == "option";
      shift |= name == "shift";
    }
  std::vector<uint32_t> syms;
  if (cmd) syms.push_back(0xFFEB);  // Super_L
  if (ctrl) syms.push_back(0xFFE3);  // Control_L
  if (alt) syms.push_back(0xFFE9);  // Alt_L
  if (shift) syms.push_back(0xFFE1);  // Shift_L
  return syms;
}

DisplayInput::DisplayInput(std::shared_ptr<DisplayCursorOwnership> cursor, std::string display)
    : cursor_(std::move(cursor)), display_(std::move(display)) {
  thread_ = std::thread([this] { run(); });
}

DisplayInput::DisplayInput(WindowTarget target, std::string display)
    : target_(std::move(target)), display_(std::move(display)) {
  thread_ = std::thread([this] { run(); });
}

bool DisplayInput::bringForward() {
  if (!target_ || !windows_) return true;
  if (x11::activeWindow(*windows_) == target_->window) return true;
  x11::activate(*windows_, target_->window);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (x11::activeWindow(*windows_) == target_->window) return true;
  }
  return false;
}

void DisplayInput::keyTo(uint8_t keycode, bool down, bool repeat) {
  if (target_ && target_->postKey) {
    target_->postKey(keycode, down);  // a second press is a repeat there
    return;
  }
  // X ignores a press of a key that is already down: a repeat goes up and
  // down again, as X's own auto-repeat shows it to its clients.
  if (repeat && down) x_->key(keycode, false);
  x_->key(keycode, down);
}

bool DisplayInput::keysAllowed(bool keyUp) {
  if (!target_ || target_->postKey) return true;
  bool allowed = windows_ && x11::activeWindow(*windows_) == target_->window;
  if (allowed) {
    warnedAboutKeyboard_ = false;
    return true;
  }
  if (!warnedAboutKeyboard_ && !keyUp) {
    warnedAboutKeyboard_ = true;
    if (target_->keyboardUnavailable) target_->keyboardUnavailable();
  }
  return false;
}

DisplayInput::~DisplayInput() {
  {
    std::lock_guard guard(lock_);
    quit_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

std::optional<std::string> DisplayInput::handle(nlohmann::json message) {
  std::lock_guard guard(lock_);
  if (queue_.size() >= kQueueLimit) {
    if (dropped_++ == 0) log("display: input arrives faster than it can be applied; dropping some");
    return std::nullopt;
  }
  queue_.push_back([this, message = std::move(message)] { apply(message); });
  changed_.notify_all();
  return std::nullopt;
}

void DisplayInput::releaseAll() {
  std::lock_guard guard(lock_);
  queue_.push_back([this] {
    if (press_) press_->target.reset();
    for (auto button : std::set<std::string>(held_)) pointer("up", lastPoint_, button, std::nullopt);
    if (keyboard_) keyboard_->releaseAll();
    if (x_) x_->flush();
  });
  changed_.notify_all();
}

void DisplayInput::drain() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  {
    std::lock_guard guard(lock_);
    queue_.push_back([&] {
      std::lock_guard g(m);
      done = true;
      cv.notify_all();
    });
    changed_.notify_all();
  }
  std::unique_lock g(m);
  cv.wait(g, [&] { return done; });
}

void DisplayInput::run() {
  setThreadName("ombrel.display.input");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [&] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    if ((!x_ && !refused_) || (x_ && x_->broken())) {
      try {
        // A shared window is an X window (XWayland's in a Wayland session);
        // the whole desktop is the session's own.
        // A desktop that asks the person (its remote desktop portal) lets
        // the wait end with this input.
        auto ending = [this] {
          std::lock_guard guard(lock_);
          return quit_;
        };
        x_ = target_ ? std::unique_ptr<Injector>(std::make_unique<XInjector>(display_))
                     : makeDesktopInjector(display_, ending);
        windows_.reset();
        if (dynamic_cast<XInjector*>(x_.get())) windows_ = std::make_unique<x11::Connection>(display_);
        keyboard_ = std::make_unique<DisplayKeyboard>(
            [this](uint8_t keycode, bool down, bool repeat) { keyTo(keycode, down, repeat); }, false);
      } catch (const InjectorRefused& e) {
        // Not asked again for this stream: the person would see the question at every message.
        x_.reset();
        refused_ = true;
        if (!std::exchange(toldUnavailable_, true)) log(std::string("display: remote input is unavailable: ") + e.what());
      } catch (const std::exception& e) {
        x_.reset();
        if (!std::exchange(toldUnavailable_, true)) log(std::string("display: remote input is unavailable: ") + e.what());
      }
    }
    work();
    if (x_) x_->flush();
  }
}

std::optional<InputPoint> DisplayInput::pointOf(const nlohmann::json& message) {
  auto u = message.find("u"), v = message.find("v");
  if (u == message.end() || v == message.end() || !u->is_number() || !v->is_number()) return std::nullopt;
  double uu = u->get<double>(), vv = v->get<double>();
  if (!std::isfinite(uu) || !std::isfinite(vv) || !x_) return std::nullopt;
  if (target_) {
    auto area = target_->area ? target_->area() : std::nullopt;
    if (!area || area->empty()) return std::nullopt;
    InputPoint p = point(uu, vv, {0, 0, area->width, area->height});
    return InputPoint{area->x + p.x, area->y + p.y};
  }
  return point(uu, vv, {0, 0, x_->screenWidth(), x_->screenHeight()});
}

bool DisplayInput::cursorOwned() { return cursor_ && cursor_->owner().has_value(); }

bool DisplayInput::takeCursor() {
  if (!cursor_ || !cursor_->take()) return false;
  lastClick_.reset();
  return true;
}

void DisplayInput::apply(const nlohmann::json& message) {
  if (!x_ || !message.is_object()) return;
  std::string type = text(message, "type");
  if (target_) {
    bool keys = type == "text" || type == "key" || type == "hid_key";
    if (keys) {
      auto down = message.find("down");
      bool keyUp = type == "hid_key" && down != message.end() && down->is_boolean() && !down->get<bool>();
      if (!keysAllowed(keyUp)) return;
    } else if (type == "pointer_click" || type == "scroll" ||
               (type == "pointer" && text(message, "action", "move") != "move" &&
                text(message, "action", "move") != "up")) {
      if (!pointOf(message) || !bringForward()) return;
    }
  }
  if (type == "hover") {
    if (auto p = pointOf(message); p && held_.empty()) pointer("move", *p, "left", std::nullopt);
  } else if (type == "pointer") {
    if (auto p = pointOf(message)) {
      std::string button = text(message, "button", "left");
      if (button != "right" && button != "middle") button = "left";
      pointer(text(message, "action", "move"), *p, button, std::nullopt);
    }
  } else if (type == "pointer_click") {
    auto p = pointOf(message);
    if (!p || !held_.empty()) return;
    // Without a window list (Wayland) the click goes to whatever lies there.
    if (windows_ && !focus::target(p->x, p->y, focus::windows(*windows_), true)) return;
    // X has no click that leaves the pointer where it is: click there, then go back.
    takeCursor();
    InputPoint back = lastPoint_;
    x_->motion(int(std::lround(p->x)), int(std::lround(p->y)));
    x_->button(1, true);
    x_->flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    x_->button(1, false);
    x_->motion(int(std::lround(back.x)), int(std::lround(back.y)));
  } else if (type == "scroll") {
    if (auto p = pointOf(message)) scroll(*p, integer(message, "dx"), integer(message, "dy"));
  } else if (type == "text") {
    if (!target_ || !target_->postKey)
      x_->type(text(message, "text"));
    else if (target_->postText)
      target_->postText(text(message, "text"));
  } else if (type == "key") {
    key(message);
  } else if (type == "hid_key") {
    auto usage = message.find("usage"), down = message.find("down");
    if (usage == message.end() || !usage->is_number_integer() || usage->get<int64_t>() < 0 ||
        usage->get<int64_t>() > 0xFFFFFFFF)
      return;
    if (down == message.end() || !down->is_boolean()) return;
    auto repeat = message.find("repeat");
    keyboard_->key(static_cast<uint32_t>(usage->get<int64_t>()), down->get<bool>(),
                   repeat != message.end() && repeat->is_boolean() && repeat->get<bool>());
  }
}

void DisplayInput::move(InputPoint p) {
  lastPoint_ = p;
  x_->motion(int(std::lround(p.x)), int(std::lround(p.y)));
}

void DisplayInput::pointer(const std::string& action, InputPoint p, const std::string& b, std::optional<int64_t> count) {
  double now = uptimeSeconds();
  if (action == "double_click" || action == "middle_click" || action == "paste") {
    if (!held_.empty()) return;
    std::string button = action == "middle_click" ? "middle" : "left";
    pointer("down", p, button, 1);
    pointer("up", p, button, std::nullopt);
    if (action == "double_click") {
      pointer("down", p, button, 2);
      pointer("up", p, button, std::nullopt);
    }
    if (action == "paste") {
      // The desktop's paste shortcut: Control-V.
      uint8_t ctrl = x_->keycodeOf(0xFFE3), v = x_->keycodeOf('v');
      if (ctrl && v) {
        x_->key(ctrl, true);
        x_->key(v, true);
        x_->key(v, false);
        x_->key(ctrl, false);
      }
    }
    return;
  }
  if (action == "down") {
    bool taken = takeCursor();
    if (held_.empty() && (taken || p != lastPoint_)) move(p);
    int64_t clicks = 1;
    if (count) {
      clicks = *count;
    } else if (lastClick_ && lastClick_->button == b && now - lastClick_->at <= kDoubleClickSeconds &&
               distance(lastClick_->point, p) <= kClickRadius) {
      clicks = lastClick_->count + 1;
    }
    lastClick_ = Click{now, p, clicks, b};
    if (!held_.empty()) {
      press_.reset();
    } else {
      Press press{b, p, now, false, std::nullopt, std::nullopt};
      // The compositor of a Wayland session brings a clicked window forward itself.
      if (windows_) press.front = focus::frontmost(*windows_);
      if (b == "left" && windows_) {
        press.target = focus::target(p.x, p.y, focus::windows(*windows_), false);
        // Nothing to bring forward when it is in front already (a window
        // that names no process is known only by itself).
        if (press.target && (press.target->pid > 0 ? press.target->pid == press.front
                                                   : x11::activeWindow(*windows_) == press.target->window))
          press.target.reset();
      }
      press_ = press;
    }
    held_.insert(b);
    lastPoint_ = p;
    x_->button(xButton(b), true);
    if (press_) press_->at = uptimeSeconds();
    return;
  }
  if (action == "up") {
    if (!held_.erase(b)) return;
    std::optional<Press> ended;
    if (press_ && press_->button == b) {
      ended = std::exchange(press_, std::nullopt);
      if (!ended->dragging) {
        double held = uptimeSeconds() - ended->at;
        if (held < kShortPress) {
          x_->flush();
          std::this_thread::sleep_for(std::chrono::duration<double>(kShortPress - held));
        }
      }
    }
    x_->button(xButton(b), false);
    if (ended && !ended->dragging && ended->target) focus::ensureForward(*ended->target, ended->front, display_);
    return;
  }
  // move or drag
  if (held_.empty() && cursorOwned()) return;
  if (press_ && !press_->dragging) {
    if (distance(p, press_->point) <= kDragRadius) return;
    press_->dragging = true;
  }
  move(p);
}

void DisplayInput::scroll(InputPoint p, int64_t dx, int64_t dy) {
  if (cursorOwned()) return;
  if (held_.empty() && p != lastPoint_) pointer("move", p, "left", std::nullopt);
  // X scrolls in wheel steps: pixels add up until they make a step.
  auto steps = [](int64_t pixels, int& rest) {
    int64_t total = pixels + rest;
    int64_t n = total / kScrollPixelsPerStep;
    rest = static_cast<int>(total - n * kScrollPixelsPerStep);
    if (n > kMaxScrollSteps || n < -kMaxScrollSteps) rest = 0;
    return std::clamp<int64_t>(n, -kMaxScrollSteps, kMaxScrollSteps);
  };
  int64_t vertical = steps(dy, scrollRestY_), horizontal = steps(dx, scrollRestX_);
  auto click = [&](uint8_t button, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      x_->button(button, true);
      x_->button(button, false);
    }
  };
  click(vertical > 0 ? 4 : 5, std::abs(vertical));  // positive: content moves down, as a wheel turned up
  click(horizontal > 0 ? 6 : 7, std::abs(horizontal));
}

void DisplayInput::key(const nlohmann::json& message) {
  auto sym = keysym(text(message, "key"));
  if (!sym) return;
  auto stroke = x_->stroke(*sym);
  if (!stroke) return;
  auto mods = message.find("modifiers");
  std::vector<uint8_t> pressed;
  for (uint32_t m : modifierKeysyms(mods == message.end() ? nlohmann::json() : *mods))
    if (uint8_t code = x_->keycodeOf(m)) pressed.push_back(code);
  for (uint8_t code : pressed) keyTo(code, true);
  keyTo(stroke->keycode, true);
  keyTo(stroke->keycode, false);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) keyTo(*it, false);
}

}  // namespace ombrel::display
