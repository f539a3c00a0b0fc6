#pragma once
// Where the outside dictation program's text lands: a tiny, nearly
// transparent window that takes the keyboard focus while armed. A Ctrl+V in
// it reads the CLIPBOARD (only when the clipboard changed after arming, so an
// old clipboard never becomes the text); with `captureDirect`, a burst of
// typed characters counts too. Disarming hides the window, gives the focus
// back to the window that had it and, when the text came from the clipboard,
// puts the earlier clipboard back (every target, not only text) and hands it
// to a keeper that outlives this process (see clipboard_keeper.hpp).
// On a Wayland desktop a 1x1 transparent toplevel of ours ("Ombrel
// dictation") holds the keyboard focus while armed, whichever road reaches
// the clipboard, so the paste goes to it and not to the user's window; the
// text is the first one to reach the compositor's clipboard after arming, a
// Control-V in the window after the clipboard changed, or (with
// `captureDirect`) a typed burst there, its characters as the compositor's
// keymap types them. The clipboard is watched and read through data control
// where offered, else through that window (which has the focus the
// compositor serves the clipboard to). Where the compositor gives the window
// no focus within FocusClipboard::kFocusTimeout (said once in the log), the
// text is the clipboard's alone: through data control the focused window gets
// the paste as well; else the clipboard's own focus window holds the focus.
// Served by one thread ("ombrel.paste") with its own X or Wayland
// connection; every member may be called from any thread.
#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ombrel::speech {

class PasteSink {
 public:
  static PasteSink& shared();
  // Whether `shared` was ever used in this process.
  static bool made();

  // Brings the window forward with the focus and starts (or continues) a capture.
  void arm(bool captureDirect);
  // The captured text, or none after `timeout` seconds or once disarmed.
  // Waits at the same time each end by themselves: all with the text when it
  // comes, each at its own time, all with none at a disarm.
  boost::asio::awaitable<std::optional<std::string>> waitForPaste(double timeout);
  // Ends the capture: waits ended with none, window hidden, focus and
  // clipboard given back.
  void disarm();

  // Waits until the clipboard restores that disarming set off have run.
  void settle();

  // The window's X id once made (0 before), for tests.
  unsigned long window();
  // Delay before the clipboard is put back (tests may shorten it).
  static constexpr int kRestoreDelayMs = 350;
  // A typed burst ends after this quiet time.
  static constexpr int kTypingQuietMs = 300;

  struct State;

 private:
  PasteSink();
  State* state_;
};

}  // namespace ombrel::speech
