#pragma once
// The pointer as captures draw it: the current cursor image (XFixes) blended
// into a 32-bit BGRA picture of part of the screen.
#include <xcb/xfixes.h>

#include <cstdint>
#include <optional>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::x11 {

struct CursorPosition {
  int32_t x = 0, y = 0;  // root coordinates of the hot spot
};

// Blends the cursor into `pixels` (width x height, `stride` bytes a row), a
// picture whose top-left corner lies at `origin` in root coordinates. Gives
// where the cursor is; none when its image cannot be read (no XFixes).
std::optional<CursorPosition> blendCursor(Connection& x, uint8_t* pixels, int stride, int width, int height,
                                          int32_t originX = 0, int32_t originY = 0);
// The same with the cursor image's reply in hand (asked for beside another
// request, so one wait takes both); none for no reply.
std::optional<CursorPosition> blendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor, uint8_t* pixels, int stride,
                                          int width, int height, int32_t originX = 0, int32_t originY = 0);

}  // namespace ombrel::x11
