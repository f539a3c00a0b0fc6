#pragma once
// The paste sink's window in a Wayland session: a 1x1 transparent toplevel
// ("Ombrel dictation", app id `ombrel-dictation`) held up with the keyboard
// focus while armed, so the dictation program's paste and typed text go to it
// and not to the window the user works in; the compositor gives the focus
// back when it goes. A focus-window clipboard (wayland::FocusClipboard) on a
// connection of its own: where the clipboard is reached without data
// control, it is the window that sees the clipboard's changes while held (the
// focus is its own) and reads them; through data control the service's
// clipboard does both, as without the window.
// Not thread-safe: the paste sink's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/wayland/focus_clipboard.hpp"

namespace ombrel::speech {

class WaylandPasteWindow {
 public:
  static constexpr const char* kTitle = "Ombrel dictation";
  static constexpr const char* kAppId = "ombrel-dictation";

  // `onKey` gets the keys pressed while the window has the focus.
  explicit WaylandPasteWindow(std::function<void(const wayland::KeyPress&)> onKey);
  ~WaylandPasteWindow();

  // Maps the window and waits for its focus (at most
  // FocusClipboard::kFocusTimeout); false when it got none, with why in
  // `problem` (the window is down again then).
  bool hold(std::string& problem);
  // Takes the window down (the compositor gives the focus to another window).
  void release();
  bool held() const { return held_; }
  // Whether, while held, the window is the one that watches and reads the
  // clipboard (the compositor's clipboard has no data control for us).
  bool readsClipboard() const { return held_ && !dataControl_; }
  // Changes of the clipboard the window saw, and the clipboard's text.
  uint64_t changes();
  std::optional<std::string> readText();

  int fd() const;  // -1 without a working connection
  void serve();

 private:
  std::function<void(const wayland::KeyPress&)> onKey_;
  std::unique_ptr<wayland::FocusClipboard> window_;
  bool dataControl_ = false;
  bool held_ = false;
};

}  // namespace ombrel::speech
