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
  // Full size, 1/2 and 2/3 (packed pixels scaled first), 3/4 (planes scaled).
  const Case cases[] = {{PixelFormat::i420, 8, 8, 8, 8},   {PixelFormat::nv12, 8, 8, 8, 8},
                        {PixelFormat::i420, 16, 8, 8, 4},  {PixelFormat::nv12, 16, 8, 8, 4},
                        {PixelFormat::i420, 24, 12, 16, 8}, {PixelFormat::nv12, 24, 12, 16, 8},
                        {PixelFormat::i420, 16, 8, 12, 6}, {PixelFormat::nv12, 16, 8, 12, 6}};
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

// Scaling keeps the picture where it was: a screen dark on its left and
// bright on its right stays so, on every road of scaling.
TEST(FrameConverter, ScalingKeepsThePictureInPlace) {
  struct Case {
    PixelFormat format;
    int pixelWidth, pixelHeight, width, height;
  };
  const Case cases[] = {{PixelFormat::i420, 64, 32, 48, 24},
                        {PixelFormat::nv12, 64, 32, 48, 24},
                        {PixelFormat::i420, 96, 48, 64, 32},
                        {PixelFormat::nv12, 96, 48, 64, 32},
                        {PixelFormat::i420, 64, 32, 32, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixelWidth) + "->" + std::to_string(c.width) +
                 (c.format == PixelFormat::nv12 ? " nv12" : " i420"));
    const int stride = c.pixelWidth * 4;
    std::vector<uint8_t> bgrx(static_cast<std::size_t>(stride) * c.pixelHeight);
    for (int y = 0; y < c.pixelHeight; ++y)
      for (int x = 0; x < c.pixelWidth; ++x) std::memset(&bgrx[y * stride + x * 4], x < c.pixelWidth / 2 ? 0 : 255, 4);
    FrameConverter converter(c.format, c.pixelWidth, c.pixelHeight, c.width, c.height);
    auto frame = converter.convert(bgrx.data(), stride, PackedOrder::bgrx);
    for (int y : {0, c.height / 2, c.height - 1}) {
      const uint8_t* row = frame->y() + static_cast<std::size_t>(y) * frame->strideY();
      EXPECT_LT(row[0], 40) << "row " << y;
      EXPECT_LT(row[c.width / 2 - 2], 40) << "row " << y;
      EXPECT_GT(row[c.width / 2 + 1], 200) << "row " << y;
      EXPECT_GT(row[c.width - 1], 200) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace ombrel::display
