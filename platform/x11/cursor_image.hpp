#pragma once
// The pointer as captures draw it: the current cursor image (XFixes) blended
// into a 32-bit BGRA picture of part of the screen.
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

}  // namespace ombrel::x11
