#include "frame_qp_control.hpp"

#include <algorithm>
#include <cmath>

namespace ombrel::streaming {

namespace {

// The QP at which a frame of complexity `perPixel` over `pixels` takes
// `bits`: the nearest (what one frame takes over, the bucket takes back from
// the next), or at most that many with `atMost`.
int qpFor(double perPixel, double pixels, double bits, bool atMost) {
  double qp = 6 * std::log2(std::max(perPixel * pixels / std::max(bits, 1.0), 1e-9));
  return static_cast<int>(atMost ? std::ceil(qp) : std::lround(qp));
}

}  // namespace

FrameQpControl::FrameQpControl(int width, int height)
    : pixels_(std::max(1.0, static_cast<double>(width) * height)) {}

void FrameQpControl::setTarget(int kbps, double fps) {
  double bps = std::max(1, kbps) * 1000.0;
  bitsPerFrame_ = bps / std::max(fps, 1.0);
  keyframeBits_ = std::min(kKeyframeFrames * bitsPerFrame_, kKeyframeSeconds * bps);
}

int FrameQpControl::nextQp(bool keyframe) const {
  double want, most;
  double perPixel = complexity_[keyframe ? 1 : 0];
  if (keyframe) {
    want = most = keyframeBits_;
    if (perPixel == 0) perPixel = kBusiestComplexity;
  } else {
    want = std::max(bitsPerFrame_ - excessBits_ / kRepayFrames, bitsPerFrame_ / 4);
    most = kMostFrames * bitsPerFrame_;
    // Until one is known, as the keyframe was.
    if (perPixel == 0) perPixel = complexity_[1] ? complexity_[1] : kBusiestComplexity;
  }
  int qp = std::max(qpFor(perPixel, pixels_, want, keyframe), qpFor(kBusiestComplexity, pixels_, most, true));
  if (!keyframe && lastQp_ >= 0) qp = std::max(qp, lastQp_ - kFinerStep);
  return std::clamp(qp, kMinQp, kMaxQp);
}

void FrameQpControl::coded(size_t bytes, int qp, bool keyframe) {
  double bits = static_cast<double>(bytes) * 8;
  // A frame with next to nothing to code (a still screen) still says little
  // about the next one: never below a bit a pixel at QP 0.
  complexity_[keyframe ? 1 : 0] = std::max(bits * std::exp2(qp / 6.0) / pixels_, 1e-3);
  excessBits_ = std::max(0.0, excessBits_ + bits - bitsPerFrame_);
  if (!keyframe) lastQp_ = qp;
}

}  // namespace ombrel::streaming
