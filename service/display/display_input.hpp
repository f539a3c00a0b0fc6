#pragma once
// The headset's input messages ("hover", "pointer", "pointer_click", "scroll",
// "text", "key", "hid_key") as synthesized input on the whole X display.
// handle() only queues: a bounded queue feeds the input thread, which talks
// to the X server, so nothing a peer sends can make its caller wait on X;
// messages beyond the queue's bound are dropped.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/x11/top_windows.hpp"
#include "service/display/cursor_ownership.hpp"
#include "service/display/display_focus.hpp"

namespace ombrel::display {

class DisplayKeyboard;
class Injector;

struct InputPoint {
  double x = 0, y = 0;
  friend bool operator==(const InputPoint&, const InputPoint&) = default;
};

class DisplayInput {
 public:
  static constexpr std::size_t kQueueLimit = 1024;
  static constexpr double kShortPress = 0.03;  // seconds a click is held at least
  static constexpr double kDragRadius = 12;  // points a press may wander and stay a click
  static constexpr double kClickRadius = 6;
  static constexpr double kDoubleClickSeconds = 0.4;
  static constexpr int kScrollPixelsPerStep = 40;
  static constexpr int kMaxScrollSteps = 100;

  // One window as the target instead of the whole display: positions are
  // fractions of the window's area, a press first brings the window forward
  // (X delivers synthesized input to what lies under the pointer), and keys
  // pass only while the window has the focus.
  struct WindowTarget {
    uint32_t window = 0;
    int32_t pid = 0;
    // The window's current area in root coordinates; none drops the event.
    // Called on the input thread.
    std::function<std::optional<x11::Rect>()> area;
    // Called once for the first refused key of a run (not for a key up).
    std::function<void()> keyboardUnavailable;
    // Keys for a window of this process (a browser panel): handed to it
    // directly as X key codes, whatever window is active.
    std::function<void(uint8_t keycode, bool down)> postKey;
    // Text for such a window, handed to it the same way. A window with
    // `postKey` and without this takes no text: it never goes to whatever
    // window is active.
    std::function<void(const std::string& text)> postText;
  };

  // Input for the display named `display` (empty: $DISPLAY).
  explicit DisplayInput(std::shared_ptr<DisplayCursorOwnership> cursor = nullptr, std::string display = {});
  // Input aimed at one window.
  DisplayInput(WindowTarget target, std::string display);
  ~DisplayInput();

  // Queues one message. There is no permission to ask for on X11, so there is
  // never a warning to return.
  std::optional<std::string> handle(nlohmann::json message);
  // What a stream's stop does: every held button goes up (bringing nothing
  // forward), then every held key.
  void releaseAll();
  // Waits until everything queued so far was applied.
  void drain();

  // The normalised (u, v) mapped into a rectangle; u and v clamped to 0...1.
  static InputPoint point(double u, double v, const x11::Rect& r);
  // The X key sym of a "key" message's name: named keys and the US layout's characters.
  static std::optional<uint32_t> keysym(const std::string& name);
  // X modifier key syms of a "key" message's "modifiers".
  static std::vector<uint32_t> modifierKeysyms(const nlohmann::json& names);

 private:
  struct Press {
    std::string button;
    InputPoint point;
    double at = 0;
    bool dragging = false;
    std::optional<focus::Target> target;
    std::optional<int32_t> front;
  };
  void run();
  void apply(const nlohmann::json& message);
  std::optional<InputPoint> pointOf(const nlohmann::json& message);
  void pointer(const std::string& action, InputPoint p, const std::string& button, std::optional<int64_t> count);
  void move(InputPoint p);
  void scroll(InputPoint p, int64_t dx, int64_t dy);
  void key(const nlohmann::json& message);
  bool takeCursor();
  bool cursorOwned();
  bool bringForward();  // window target: makes it the active window; false when it cannot be
  bool keysAllowed(bool keyUp);
  // One key to the target: its own key handler, else XTest. `repeat` marks
  // an auto-repeated press of a key that is already down.
  void keyTo(uint8_t keycode, bool down, bool repeat = false);

  std::optional<WindowTarget> target_;
  bool warnedAboutKeyboard_ = false;

  std::shared_ptr<DisplayCursorOwnership> cursor_;
  std::string display_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::size_t dropped_ = 0;
  std::thread thread_;

  // Input thread only.
  std::unique_ptr<Injector> x_;
  bool toldUnavailable_ = false;
  bool refused_ = false;  // the desktop was asked for input and gave none
  // The X connection for window questions; none in a Wayland session, where
  // no client may read other applications' windows.
  std::unique_ptr<x11::Connection> windows_;
  std::unique_ptr<DisplayKeyboard> keyboard_;
  std::set<std::string> held_;
  InputPoint lastPoint_;
  struct Click {
    double at;
    InputPoint point;
    int64_t count;
    std::string button;
  };
  std::optional<Click> lastClick_;
  std::optional<Press> press_;
  int scrollRestX_ = 0, scrollRestY_ = 0;
};

}  // namespace ombrel::display
