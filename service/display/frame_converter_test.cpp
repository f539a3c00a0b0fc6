#include "service/display/frame_converter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ombrel::display {
namespace {

// A solid colour in both byte orders gives the same picture, at full size
// and scaled, in both 4:2:0 layouts; a red screen is red (V high, U low).
TEST(FrameConverter, BothByteOrdersGiveTheSamePicture) {
  struct Case {
    PixelFormat format;
    int pixelWidth, pixelHeight, width, height;
  };
  const Case cases[] = {{PixelFormat::i420, 8, 8, 8, 8},
                        {PixelFormat::nv12, 8, 8, 8, 8},
                        {PixelFormat::i420, 16, 8, 8, 4},
                        {PixelFormat::nv12, 16, 8, 8, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixelWidth) + "->" + std::to_string(c.width) +
                 (c.format == PixelFormat::nv12 ? " nv12" : " i420"));
    const int stride = c.pixelWidth * 4 + 16;  // rows with padding, as streams send them
    std::vector<uint8_t> bgrx(static_cast<std::size_t>(stride) * c.pixelHeight), rgbx(bgrx.size());
    for (int y = 0; y < c.pixelHeight; ++y)
      for (int x = 0; x < c.pixelWidth; ++x) {
        uint8_t* b = &bgrx[y * stride + x * 4];
        uint8_t* r = &rgbx[y * stride + x * 4];
        b[0] = 0x20, b[1] = 0x30, b[2] = 0xE0, b[3] = 0xFF;  // B, G, R, x
        r[0] = 0xE0, r[1] = 0x30, r[2] = 0x20, r[3] = 0xFF;  // R, G, B, x
      }
    FrameConverter one(c.format, c.pixelWidth, c.pixelHeight, c.width, c.height);
    FrameConverter other(c.format, c.pixelWidth, c.pixelHeight, c.width, c.height);
    auto a = one.convert(bgrx.data(), stride, PackedOrder::bgrx);
    auto b = other.convert(rgbx.data(), stride, PackedOrder::rgbx);
    ASSERT_EQ(a->width(), c.width);
    ASSERT_EQ(a->height(), c.height);
    const std::size_t bytes = static_cast<std::size_t>(c.width) * c.height * 3 / 2;
    EXPECT_EQ(0, std::memcmp(a->y(), b->y(), bytes));
    // Red: chroma V (Cr) well above the middle, U (Cb) below it.
    const uint8_t u = a->u()[0];
    const uint8_t v = c.format == PixelFormat::i420 ? a->v()[0] : a->u()[1];
    EXPECT_GT(v, 180) << int(v);
    EXPECT_LT(u, 128) << int(u);
  }
}

}  // namespace
}  // namespace ombrel::display
