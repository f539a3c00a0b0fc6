#include "service/display/desktop_input.hpp"

namespace ombrel::display {

namespace {

StreamInput::Hover fromOrder(const PointerOrder::Hover& h) { return {h.sequence, h.after, h.u, h.v}; }

}  // namespace

DesktopInput::DesktopInput(std::shared_ptr<DisplayCursorOwnership> cursor, std::string display)
    : cursor_(cursor), input_(cursor, std::move(display)) {}

std::optional<StreamInput::Hover> DesktopInput::hover(const Hover& hover) {
  std::lock_guard guard(lock_);
  auto now = order_.hover({hover.sequence, hover.after, hover.u, hover.v});
  if (!now) return std::nullopt;
  return fromOrder(*now);
}

std::optional<StreamInput::Hover> DesktopInput::advance(int64_t sequence) {
  std::lock_guard guard(lock_);
  auto now = order_.advance(sequence);
  if (!now) return std::nullopt;
  return fromOrder(*now);
}

void DesktopInput::resetOrder() {
  std::lock_guard guard(lock_);
  order_ = PointerOrder{};
}

void DesktopInput::useCursorOwnership(bool on) {
  std::lock_guard guard(lock_);
  publishOwner_ = on;
}

std::optional<std::string> DesktopInput::cursorOwner() {
  {
    std::lock_guard guard(lock_);
    if (!publishOwner_ || !cursor_) return std::nullopt;
  }
  return cursor_->owner();
}

}  // namespace ombrel::display
