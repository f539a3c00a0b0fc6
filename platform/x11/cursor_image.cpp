#include "platform/x11/cursor_image.hpp"

#include <xcb/xfixes.h>

#include <libyuv.h>

namespace ombrel::x11 {

std::optional<CursorPosition> blendCursor(Connection& x, uint8_t* pixels, int stride, int width, int height,
                                          int32_t originX, int32_t originY) {
  auto* c = x.get();
  auto cursor = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  return blendCursor(cursor.get(), pixels, stride, width, height, originX, originY);
}

std::optional<CursorPosition> blendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, uint8_t* pixels, int stride,
                                          int width, int height, int32_t originX, int32_t originY) {
  if (!cursor) return std::nullopt;
  CursorPosition at{cursor->x, cursor->y};
  Rect image{cursor->x - cursor->xhot - originX, cursor->y - cursor->yhot - originY, cursor->width, cursor->height};
  Rect shown = image.intersect({0, 0, width, height});
  if (shown.empty()) return at;
  // The cursor image is premultiplied ARGB in 32-bit words: libyuv's ARGB.
  const auto* from = reinterpret_cast<const uint8_t*>(xcb_xfixes_get_cursor_image_cursor_image(cursor)) +
                     ((shown.y - image.y) * image.width + (shown.x - image.x)) * 4;
  uint8_t* to = pixels + static_cast<std::size_t>(shown.y) * stride + static_cast<std::size_t>(shown.x) * 4;
  libyuv::ARGBBlend(from, image.width * 4, to, stride, to, stride, shown.width, shown.height);
  return at;
}

}  // namespace ombrel::x11
