#pragma once
// The seat's clipboard as this program uses it, whichever road the
// compositor leaves: wlroots data control where offered (DataControl), else a
// window of ours that takes the keyboard focus for a moment (FocusClipboard).
// One owner thread, which serves the connection's events (serve() whenever
// fd() is readable).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::wayland {

class Connection;

class SeatClipboard {
 public:
  virtual ~SeatClipboard() = default;

  // The MIME types of the current selection; empty when there is none.
  virtual std::vector<std::string> types() = 0;
  // The selection's contents in `type`, at most `limit` bytes (more: none);
  // none when it does not offer it or its owner does not answer in time.
  virtual std::optional<std::string> read(const std::string& type, std::size_t limit) = 0;
  // Takes the selection with these contents (MIME type -> bytes); false when
  // the compositor did not give it to us.
  virtual bool set(const std::map<std::string, std::string>& contents) = 0;
  // Whether the selection is ours (set() and not replaced since).
  virtual bool owner() const = 0;
  // How many times the selection changed since the start (ours included), as
  // far as this road sees it.
  virtual uint64_t changes() const = 0;

  // Keeps, until as many release() calls, what this road needs to see the
  // selection (the focus window stays up between reads and sets, and sees
  // every change meanwhile); nothing on data control, which always sees it.
  virtual void hold() {}
  virtual void release() {}
  // Why the latest read or set failed, for the log; empty when it did not or
  // the road has nothing to say.
  virtual std::string problem() const { return {}; }

  virtual int fd() const = 0;
  // Serves what arrived (offers, selection changes, readers' requests).
  virtual void serve() = 0;
  virtual bool broken() const = 0;
};

// Whether openSeatClipboard() takes data control on this connection's
// compositor (offered, and OMBREL_WAYLAND_CLIPBOARD is not "window").
bool takesDataControl(const Connection& connection);

// The selection's text, in the first text type it offers ("text/plain;
// charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"), at most
// `limit` bytes; none when it offers no text.
std::optional<std::string> readText(SeatClipboard& clipboard, std::size_t limit);

// The clipboard of the compositor named `name` (empty: $WAYLAND_DISPLAY):
// data control when the compositor offers it, else the focus window;
// OMBREL_WAYLAND_CLIPBOARD=window takes the focus window all the same.
// Throws Error when there is no compositor or seat.
std::unique_ptr<SeatClipboard> openSeatClipboard(const std::string& name = {});

}  // namespace ombrel::wayland
