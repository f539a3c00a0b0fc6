#pragma once
// The desktop clipboard, served by one thread ("ombrel.clipboard") with its
// own connection: the X11 CLIPBOARD selection in an X session, the
// compositor's clipboard in a Wayland session (through wlroots data control,
// else through a tiny window of ours that takes the keyboard focus for each
// read and copy; see wayland::FocusClipboard). While this process owns the
// selection, that thread answers other programs' requests for it (large
// contents in INCR chunks on X; on Wayland each reader is written to by a
// thread of its own).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ombrel::service {

class Clipboard {
 public:
  // The process-wide clipboard; connects to $DISPLAY on first use.
  static Clipboard& shared();

  // Runs `work` on the clipboard thread, in order.
  void post(std::function<void()> work);

  // Call on the clipboard thread (inside `post`). The selection's text, or
  // nullopt when there is none (no owner, no text, no display).
  std::optional<std::string> readText();
  // Takes the selection with this text; whether the X server gave it to us.
  bool writeText(const std::string& text);
  // Takes the selection with a PNG image ("image/png").
  bool writeImage(const std::string& png);
  // Every target the selection offers (by atom name, or MIME type on Wayland) with its data, up to
  // `limit` bytes in all; empty when there is no owner.
  std::map<std::string, std::string> readAll(std::size_t limit);
  // Takes the selection with these targets (as read by readAll).
  bool writeAll(const std::map<std::string, std::string>& contents);
  // In a Wayland session whose clipboard is reached through the focus
  // window: keeps that window up with the focus from holdFocus(true) to as
  // many holdFocus(false), so every change meanwhile is seen; nothing
  // elsewhere. What holdFocus(true) did (holdFocus(false): notNeeded).
  enum class FocusHold { notNeeded, held, notGiven };
  FocusHold holdFocus(bool hold);
  // In a Wayland session with a clipboard, how many times it changed since
  // this process first used it (its own changes included); none otherwise.
  std::optional<uint64_t> changes();
  // Whether this process holds the selection now (another program may have
  // taken it since our last copy).
  bool ownsSelection();

  // Runs `work` on the clipboard thread and waits for it (not from that thread).
  template <class F>
  auto sync(F work) -> decltype(work());

 private:
  Clipboard();
  struct State;
  State* state_;
  friend struct ClipboardAccess;
  void postAndWait(std::function<void()> work);
};

template <class F>
auto Clipboard::sync(F work) -> decltype(work()) {
  using R = decltype(work());
  std::optional<R> result;
  postAndWait([&] { result.emplace(work()); });
  return std::move(*result);
}

}  // namespace ombrel::service
