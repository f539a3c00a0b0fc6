#include "platform/x11/cursor_image.hpp"

#include <xcb/xfixes.h>

#include <algorithm>

namespace ombrel::x11 {

std::optional<CursorPosition> blendCursor(Connection& x, uint8_t* pixels, int stride, int width, int height,
                                          int32_t originX, int32_t originY) {
  auto* c = x.get();
  auto cursor = own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!cursor) return std::nullopt;
  CursorPosition at{cursor->x, cursor->y};
  Rect image{cursor->x - cursor->xhot - originX, cursor->y - cursor->yhot - originY, cursor->width, cursor->height};
  Rect shown = image.intersect({0, 0, width, height});
  if (shown.empty()) return at;
  // The cursor image is premultiplied ARGB in 32-bit words: laid over the picture.
  const uint32_t* from = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  for (int32_t row = 0; row < shown.height; ++row) {
    const uint32_t* source = from + (shown.y - image.y + row) * image.width + (shown.x - image.x);
    uint8_t* target = pixels + static_cast<std::size_t>(shown.y + row) * stride + static_cast<std::size_t>(shown.x) * 4;
    for (int32_t column = 0; column < shown.width; ++column, target += 4) {
      uint32_t s = source[column];
      uint32_t alpha = s >> 24, keep = 255 - alpha;
      for (int channel = 0; channel < 3; ++channel) {
        uint32_t value = (s >> (8 * channel)) & 0xFF;
        target[channel] = static_cast<uint8_t>(std::min<uint32_t>(255, value + (target[channel] * keep + 127) / 255));
      }
    }
  }
  return at;
}

}  // namespace ombrel::x11
