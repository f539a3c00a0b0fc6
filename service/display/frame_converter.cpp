#include "service/display/frame_converter.hpp"

#include <libyuv.h>

#include <atomic>

namespace ombrel::display {

FrameConverter::FrameConverter(PixelFormat format, int pixelWidth, int pixelHeight, int width, int height)
    : format_(format), pixelWidth_(pixelWidth), pixelHeight_(pixelHeight), width_(width), height_(height) {}

std::shared_ptr<VideoBuffer> FrameConverter::freeBuffer() {
  // Held only here: no frame handler, encoder or repeat still reads it.
  for (auto& buffer : pool_) {
    if (buffer.use_count() == 1) {
      // Pairs with the release of the last other holder: its reads are done.
      std::atomic_thread_fence(std::memory_order_acquire);
      return buffer;
    }
  }
  auto buffer = std::make_shared<VideoBuffer>(format_, width_, height_);
  // A few in flight (the last frame kept for repeats, one in the encoder, one
  // being made); past that, frames held longer are not kept for reuse.
  if (pool_.size() < kPoolSize) pool_.push_back(buffer);
  return buffer;
}

std::shared_ptr<VideoBuffer> FrameConverter::convert(const uint8_t* pixels, int stride, PackedOrder order) {
  // libyuv names packed formats by their 32-bit words: "ARGB" is B, G, R, A in memory.
  auto toI420 = order == PackedOrder::bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
  auto toNV12 = order == PackedOrder::bgrx ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12;
  auto buffer = freeBuffer();
  const bool scaled = width_ != pixelWidth_ || height_ != pixelHeight_;
  if (scaled && !threeQuarters()) {
    // Scale the packed pixels, then convert at the stream's size: libyuv has
    // fast 4:2:0 plane scaling for a few ratios only (3/4 among them); for
    // the others (2/3 from 3840 to 2560, 8/9, 1/2, ...) this road takes
    // 15-45 % less time and no picture at full size.
    packed_.resize(static_cast<std::size_t>(width_) * height_ * 4);
    libyuv::ARGBScale(pixels, stride, pixelWidth_, pixelHeight_, packed_.data(), width_ * 4, width_, height_,
                      libyuv::kFilterBox);
    pixels = packed_.data();
    stride = width_ * 4;
  }
  if (!scaled || !threeQuarters()) {
    if (format_ == PixelFormat::i420) {
      toI420(pixels, stride, buffer->y(), buffer->strideY(), buffer->u(), buffer->strideU(), buffer->v(),
             buffer->strideV(), width_, height_);
    } else {
      toNV12(pixels, stride, buffer->y(), buffer->strideY(), buffer->u(), buffer->strideU(), width_, height_);
    }
    return buffer;
  }
  // Three quarters: convert at full size (a quarter of the bytes of BGRA), then scale the planes.
  int cw = (pixelWidth_ + 1) / 2, ch = (pixelHeight_ + 1) / 2;
  full_.resize(static_cast<std::size_t>(pixelWidth_) * pixelHeight_ + 2 * static_cast<std::size_t>(cw) * ch);
  uint8_t* fy = full_.data();
  uint8_t* fu = fy + static_cast<std::size_t>(pixelWidth_) * pixelHeight_;
  uint8_t* fv = fu + static_cast<std::size_t>(cw) * ch;
  toI420(pixels, stride, fy, pixelWidth_, fu, cw, fv, cw, pixelWidth_, pixelHeight_);
  if (format_ == PixelFormat::i420) {
    libyuv::I420Scale(fy, pixelWidth_, fu, cw, fv, cw, pixelWidth_, pixelHeight_, buffer->y(), buffer->strideY(),
                      buffer->u(), buffer->strideU(), buffer->v(), buffer->strideV(), width_, height_,
                      libyuv::kFilterBox);
  } else {
    if (!planar_) planar_ = std::make_unique<VideoBuffer>(PixelFormat::i420, width_, height_);
    VideoBuffer& planar = *planar_;
    libyuv::I420Scale(fy, pixelWidth_, fu, cw, fv, cw, pixelWidth_, pixelHeight_, planar.y(), planar.strideY(),
                      planar.u(), planar.strideU(), planar.v(), planar.strideV(), width_, height_,
                      libyuv::kFilterBox);
    libyuv::I420ToNV12(planar.y(), planar.strideY(), planar.u(), planar.strideU(), planar.v(), planar.strideV(),
                       buffer->y(), buffer->strideY(), buffer->u(), buffer->strideU(), width_, height_);
  }
  return buffer;
}

bool FrameConverter::threeQuarters() const {
  return width_ * 4 == pixelWidth_ * 3 && height_ * 4 == pixelHeight_ * 3;
}

}  // namespace ombrel::display
