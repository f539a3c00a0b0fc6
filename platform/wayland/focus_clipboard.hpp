#pragma once
// The seat's clipboard where the compositor offers no data control (GNOME's
// and Plasma's): a compositor tells a client the selection, and takes one
// from it, only while a surface of that client has the keyboard focus. So
// each read or set maps a window of ours (a 1x1 transparent toplevel titled
// "Ombrel clipboard", of a fixed size so tiling compositors float it), waits
// for the keyboard focus, reads the selection through wl_data_device (or
// sets it with a wl_data_source and the focus's serial) and unmaps the window
// again; the focus goes back to whatever the compositor gives it to next.
// The selection stays ours after the window is gone, served (by writer
// threads) for as long as this connection lives and until another program
// takes it. Changes of the selection are seen only while the window is up
// (hold() keeps it up), and ours and the loss of ours at any time.
// A compositor that gives the window no focus within the time limit, or a
// seat without a keyboard, fails the read or set, with problem() saying why.
// The keys pressed while the window has the focus go to onKey()'s handler
// (with what they type in the keymap the compositor gave); without one they
// are ignored.
// On a connection of its own; not thread-safe: one owner thread, which
// serves the connection's events (serve() whenever fd() is readable).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/keyboard_keys.hpp"
#include "platform/wayland/seat_clipboard.hpp"
#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::wayland {

class FocusClipboard : public SeatClipboard {
 public:
  static constexpr const char* kTitle = "Ombrel clipboard";
  static constexpr const char* kAppId = "ombrel-clipboard";
  static constexpr std::chrono::milliseconds kFocusTimeout{3000};

  // Whether the compositor offers what the window needs (xdg-shell, shared
  // memory, the data device manager, a seat).
  static bool offered(const Connection& connection);
  // On the compositor named `name` (empty: $WAYLAND_DISPLAY), or on a
  // connection of its own made elsewhere. Throws Error when there is none,
  // or it lacks what offered() asks for.
  explicit FocusClipboard(const std::string& name = {});
  // The window's title and app id may be other ones than the clipboard's.
  explicit FocusClipboard(std::unique_ptr<Connection> connection,
                          std::chrono::milliseconds focusTimeout = kFocusTimeout, std::string title = kTitle,
                          std::string appId = kAppId);
  ~FocusClipboard() override;
  FocusClipboard(const FocusClipboard&) = delete;
  FocusClipboard& operator=(const FocusClipboard&) = delete;

  std::vector<std::string> types() override;
  std::optional<std::string> read(const std::string& type, std::size_t limit) override;
  bool set(const std::map<std::string, std::string>& contents) override;
  bool owner() const override;
  uint64_t changes() const override;
  // Maps the window and waits for the focus (problem() says when it came
  // not); it stays up until the last release().
  void hold() override;
  void release() override;
  std::string problem() const override;

  // Whether the window is up, and whether it has the keyboard focus.
  bool mapped() const;
  bool focused() const;

  // Called (inside serve() or a wait for the focus) for every key pressed
  // while the window has the focus; key repeat is not made up.
  void onKey(std::function<void(const KeyPress&)> handler);

  int fd() const override { return connection_->fd(); }
  void serve() override { connection_->pump(); }
  bool broken() const override { return connection_->broken(); }

  struct State;

 private:
  // Brings the window up with the focus; false (problem() set) when it got none.
  bool focus();
  // Takes the window down unless held.
  void done();

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::wayland
