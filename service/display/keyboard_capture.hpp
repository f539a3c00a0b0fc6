#pragma once
// Keyboard capture for the headset: while a paired headset keeps asking
// (a lease of 2 s, renewed by each request), the X keyboard is grabbed
// (XInput2) on the thread "ombrel.keyboard" and its keys go to the headset
// as HID key messages; Control-Alt-Super-K switches the keyboard back and
// forth. Keys that stay local are put back with XTest while the grab is
// briefly let go, so the grab never sees them again. A watchdog thread lets
// go of the keyboard when the capture thread stalls or the lease runs out,
// and the grab dies with the X connection, so a crash never keeps the
// keyboard. X11 has no secure-input mode to honour. Key contents are never logged.
// A Wayland session gives no program the keyboard: there capture reports
// itself unavailable.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "service/display/keyboard_routing.hpp"

struct xcb_connection_t;

namespace ombrel::display {

class KeyboardCapture {
 public:
  using Send = std::function<void(nlohmann::json)>;
  struct State {
    std::weak_ptr<KeyboardCapture> capture;
    bool stopped = false;
    int32_t parentPid = 0;
    std::function<void()> onParentGone;
    // The X connection holding the grab and the device grabbed, while one is held.
    xcb_connection_t* grabbing = nullptr;
    uint16_t grabbedDevice = 0;
    double heartbeat = 0;
    double leaseDeadline = 0;
    // Set by the watchdog when it let go because the capture thread stalled.
    bool stalled = false;
  };
  static std::mutex& stateLock();
  static State& state();  // guarded by stateLock()
  static std::shared_ptr<KeyboardCapture> shared();

  static constexpr double kLeaseSeconds = 2.0;
  static constexpr double kDeadlineSeconds = 5.0;
  static constexpr double kStopDeadlineSeconds = 3.0;
  static constexpr double kPollSeconds = 0.25;
  static constexpr double kStallSeconds = 1.5;
  static constexpr double kRetrySeconds = 2.0;
  static constexpr double kStallRetrySeconds = 5.0;

  KeyboardCapture();
  ~KeyboardCapture();

  void request(bool capture, const void* requester, Send send);
  // The desktop app's ghost shortcut: a macOS virtual key code (at most 127)
  // and modifiers (shift 1, control 2, option 4, command 8).
  void setGhostShortcut(std::optional<std::pair<uint16_t, uint8_t>> chord, const void* owner,
                        std::function<void()> dismiss);
  void disconnected(const void* owner);
  // Lets go of the keyboard at once, for good (from any thread).
  static void stopNow();

 private:
  struct Ghost {
    const void* owner;
    Shortcut chord;
    std::function<void()> dismiss;
  };
  void post(std::function<void()> work);
  void run();
  void watchdog();
  void install(double now);
  void removeGrab();
  void cleanUp();
  void poll(double now);
  void handleKey(uint16_t keycode, bool press, bool repeat, uint16_t state, double now);
  void passThrough(uint16_t keycode, bool press);
  void report();
  void emit(nlohmann::json message);
  void release();  // "release" when forwarded keys are dropped
  // Records why capture cannot run; `why` is the log line (the X server's refusal when empty).
  void fail(const std::string& problem, const std::string& why = {});
  void logLine(std::string line);

  std::mutex lock_;
  std::deque<std::function<void()>> work_;
  int wake_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::thread watchdog_;
  platform::SerialQueue io_;
  platform::SerialQueue sideEffects_;

  // Capture thread only.
  xcb_connection_t* x_ = nullptr;
  uint32_t root_ = 0;
  uint8_t xiOpcode_ = 0;
  uint16_t keyboard_ = 0;  // the master keyboard grabbed
  bool grabbed_ = false;
  KeyboardRouting routing_;
  const void* owner_ = nullptr;
  Send send_;
  std::optional<Ghost> ghost_;
  double leaseUntil_ = 0;
  std::optional<std::string> problem_;
  double nextInstall_ = 0;
  std::optional<std::string> reported_;
  double nextPoll_ = 0;
};

}  // namespace ombrel::display
