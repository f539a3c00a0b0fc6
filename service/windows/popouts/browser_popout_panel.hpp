#pragma once
// A popped-out browser page shown on the desktop in a window of the service's
// own: a plain titled window whose content is a WebKitGTK web view. It counts
// as open only when the first load finished at exactly the tab's address,
// within 12 seconds and without an HTTP error; the window is then put behind
// the others and shared like any window, found by its X window number.
// Panels live on the main thread (main_thread.hpp); every operation here may
// be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace ombrel::popouts {

class BrowserPopoutPanel {
 public:
  class Failure : public std::runtime_error {
   public:
    enum class Kind { timeout, navigation, window };
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::chrono::seconds kLoadTimeLimit{12};

  // The window number of the opened panel, or the failure. `done` runs on
  // the main thread.
  static void open(const std::string& url, const std::string& title,
                   std::function<void(uint32_t window, std::exception_ptr failure)> done);
  // The same, waiting for the outcome (not on the main thread). Throws Failure.
  static uint32_t openAndWait(const std::string& url, const std::string& title);
  static void close(uint32_t window);
  // Whether the panel of that window has finished loading and shows `url`.
  static bool shows(const std::string& url, uint32_t window);

  // A key for the panel's focused element: an X key symbol and the
  // modifiers held (GDK modifier bits).
  struct Key {
    enum class Type { down, up, flagsChanged } type = Type::down;
    uint32_t keysym = 0;
    uint16_t keycode = 0;
    uint32_t modifiers = 0;
  };
  // A key down is offered to the window's shortcuts first and reaches the
  // focused element only when no shortcut takes it.
  static void postKey(const Key& key, uint32_t window);
  // The same from an X key code as the headset's window input sends it; the
  // panels keep track of the modifiers held.
  static void postKeycode(uint8_t keycode, bool down, uint32_t window);

  // Text for the panel's focused element, typed as key presses of its
  // characters (a line break presses Return); other windows never see it.
  static void postText(const std::string& text, uint32_t window);

  // The window's current title (for tests and logs); empty without a panel.
  static std::string title(uint32_t window);
};

}  // namespace ombrel::popouts
