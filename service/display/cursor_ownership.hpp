#pragma once
// Who owns the display's pointer while the headset drives it: nobody (the
// headset may move it), a pointing device of the computer (by its name), or
// the computer's pointer in general. Real pointer activity takes the pointer
// from the headset; the headset takes it back by pressing a button.
// Synthesized input (XTest, ours and any other program's) never counts.
// Activity is watched through XInput2 raw events on a thread of its own; a
// Wayland session shows no program its devices, and there the headset keeps
// the pointer.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ombrel::display {

class DisplayCursorOwnership {
 public:
  static constexpr const char* kLocalPointer = "Mac pointer";
  explicit DisplayCursorOwnership(std::function<void()> onChange);
  ~DisplayCursorOwnership();

  // Watches the display's pointing devices (empty: $DISPLAY); false when it cannot.
  bool startMonitoring(const std::string& display = {});

  std::optional<std::string> owner();
  // The headset pressed a button: true when it took the pointer from an owner.
  bool take();

  // One raw event of a device: `synthesized` for XTest devices, `name` the
  // device's name, `activity` whether it moved, scrolled or pressed.
  void deviceActivity(const std::string& name, bool synthesized, bool activity, bool external);

 private:
  void watch(std::string display);
  std::mutex lock_;
  std::optional<std::string> owner_;
  std::function<void()> onChange_;
  std::atomic<bool> quit_{false};
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace ombrel::display
