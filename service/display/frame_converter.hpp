#pragma once
// Turns a screen's packed 32-bit RGB pixels into the 4:2:0 buffers of a
// stream (I420 or NV12, scaled to the stream size with libyuv's box filter),
// into buffers from a small pool: one is written again only once no one else
// holds it. Unscaled pictures are converted in one pass straight into the
// buffer.
#include <cstdint>
#include <memory>
#include <vector>

#include "service/display/video_frame.hpp"

namespace ombrel::display {

// Byte order of the screen's pixels: B, G, R, x (X11 and most compositors)
// or R, G, B, x.
enum class PackedOrder { bgrx, rgbx };

class FrameConverter {
 public:
  FrameConverter(PixelFormat format, int pixelWidth, int pixelHeight, int width, int height);

  // `pixels` holds pixelHeight rows of pixelWidth pixels, `stride` bytes apart.
  std::shared_ptr<VideoBuffer> convert(const uint8_t* pixels, int stride, PackedOrder order);

 private:
  static constexpr std::size_t kPoolSize = 4;
  std::shared_ptr<VideoBuffer> freeBuffer();
  // Scaled by exactly 3/4 both ways: the one ratio whose plane scaling beats
  // scaling the packed pixels.
  bool threeQuarters() const;
  PixelFormat format_;
  int pixelWidth_, pixelHeight_, width_, height_;
  std::vector<uint8_t> packed_;  // the scaled packed pixels
  std::vector<uint8_t> full_;  // full-size I420 before scaling by 3/4
  std::unique_ptr<VideoBuffer> planar_;  // scaled I420 before NV12
  std::vector<std::shared_ptr<VideoBuffer>> pool_;
};

}  // namespace ombrel::display
