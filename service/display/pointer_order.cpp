#include "service/display/pointer_order.hpp"

#include <algorithm>

namespace ombrel::display {

std::optional<PointerOrder::Hover> PointerOrder::hover(const Hover& h) {
  if (h.after < ordered) return std::nullopt;
  if (h.sequence <= std::max(moved, h.after)) return std::nullopt;
  if (pending && pending->sequence >= h.sequence) return std::nullopt;
  if (h.after == ordered) {
    pending.reset();
    moved = h.sequence;
    return h;
  }
  pending = h;
  return std::nullopt;
}

std::optional<PointerOrder::Hover> PointerOrder::advance(int64_t sequence) {
  ordered = std::max(ordered, sequence);
  moved = std::max(moved, sequence);
  if (!pending || ordered < pending->after) return std::nullopt;
  Hover h = *pending;
  pending.reset();
  if (ordered == h.after && moved < h.sequence) {
    moved = h.sequence;
    return h;
  }
  return std::nullopt;
}

}  // namespace ombrel::display
