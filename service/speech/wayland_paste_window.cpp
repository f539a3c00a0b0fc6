/*
 * Keeps one focus window on a connection of its own and reuses it from one arming to the next,
 * replacing it only once that connection has broken. hold() creates the window when needed and
 * raises it; the other calls do nothing, or answer 0, no text or -1, while none exists. held_ is
 * set only after the focus was gained, so release() acts once per successful hold.
 */
#include "service/speech/wayland_paste_window.hpp"

#include <utility>

#include "platform/wayland/seat_clipboard.hpp"
#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::speech {

namespace {
// The most the clipboard's text may hold when read.
constexpr std::size_t kTextLimit = 64 * 1024 * 1024;
}  // namespace

WaylandPasteWindow::WaylandPasteWindow(std::function<void(const wayland::KeyPress&)> onKey)
    : onKey_(std::move(onKey)) {}

WaylandPasteWindow::~WaylandPasteWindow() = default;

bool WaylandPasteWindow::hold(std::string& problem) {
  if (held_) return true;
  // A new connection after the compositor went away (or before the first arming).
  if (window_ && window_->broken()) window_.reset();
  if (!window_) {
    try {
      auto connection = std::make_unique<wayland::Connection>();
      // Asked before the connection is moved into the window, since the pointer is empty
      // afterwards.
      dataControl_ = wayland::takesDataControl(*connection);
      window_ = std::make_unique<wayland::FocusClipboard>(std::move(connection), wayland::FocusClipboard::kFocusTimeout,
                                                          kTitle, kAppId);
      window_->onKey(onKey_);
    } catch (const std::exception& e) {
      problem = e.what();
      return false;
    }
  }
  window_->hold();
  if (window_->focused()) {
    held_ = true;
    return true;
  }
  problem = window_->problem();
  // The window object stays, so the next hold() tries again on the same connection.
  window_->release();
  return false;
}

void WaylandPasteWindow::release() {
  if (!std::exchange(held_, false) || !window_) return;
  window_->release();
}

uint64_t WaylandPasteWindow::changes() {
  if (!window_) return 0;
  window_->serve();
  return window_->changes();
}

std::optional<std::string> WaylandPasteWindow::readText() {
  if (!window_) return std::nullopt;
  return wayland::readText(*window_, kTextLimit);
}

int WaylandPasteWindow::fd() const { return window_ && !window_->broken() ? window_->fd() : -1; }

void WaylandPasteWindow::serve() {
  if (window_ && !window_->broken()) window_->serve();
}

}  // namespace ombrel::speech
