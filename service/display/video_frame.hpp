#pragma once
// Frames as captures hand them on: 4:2:0 pixel buffers (I420 or NV12) made
// from the screen's BGRA pixels, and the one monotonic clock their
// timestamps come from.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace ombrel::display {

enum class PixelFormat { i420, nv12 };

class VideoBuffer {
 public:
  VideoBuffer(PixelFormat format, int width, int height);

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Luma plane.
  uint8_t* y() { return data_.data(); }
  const uint8_t* y() const { return data_.data(); }
  int strideY() const { return width_; }
  // I420: the two chroma planes. NV12: u() is the interleaved UV plane and v() is null.
  uint8_t* u() { return data_.data() + planeY(); }
  const uint8_t* u() const { return data_.data() + planeY(); }
  uint8_t* v() { return format_ == PixelFormat::i420 ? u() + planeChroma() : nullptr; }
  const uint8_t* v() const { return format_ == PixelFormat::i420 ? u() + planeChroma() : nullptr; }
  int strideU() const { return format_ == PixelFormat::i420 ? chromaWidth() : 2 * chromaWidth(); }
  int strideV() const { return format_ == PixelFormat::i420 ? chromaWidth() : 0; }
  int chromaWidth() const { return (width_ + 1) / 2; }
  int chromaHeight() const { return (height_ + 1) / 2; }

 private:
  std::size_t planeY() const { return static_cast<std::size_t>(width_) * height_; }
  std::size_t planeChroma() const { return static_cast<std::size_t>(chromaWidth()) * chromaHeight(); }
  PixelFormat format_;
  int width_, height_;
  std::vector<uint8_t> data_;
};

// A frame handler: the buffer (shared, never changed once handed on) and its
// timestamp in nanoseconds of monotonicNs().
using FrameHandler = std::function<void(std::shared_ptr<const VideoBuffer> buffer, uint64_t ns)>;

// Nanoseconds of the system's monotonic clock (CLOCK_MONOTONIC): the one clock
// of every frame timestamp and every timing rule of capture and input.
inline uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}
inline double uptimeSeconds() { return static_cast<double>(monotonicNs()) / 1e9; }

}  // namespace ombrel::display
