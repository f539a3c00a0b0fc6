#pragma once
// Rate control by choosing each frame's quantizer, for a live encoder that
// codes at the QP it is given (libx265 in constant-QP mode with a QP forced
// per frame). It follows a new target rate from the next frame on, without
// opening a new encoder and so without a keyframe.
//
// The model: a frame of complexity c coded at QP q takes c * 2^(-q/6) bits
// (the step size doubles every 6 QP). Each coded frame tells the complexity
// of its kind (keyframe or not) per pixel; the next frame of that kind is
// coded at the QP that brings it to its share of the rate: a frame's share
// of the target, less what the stream is over it (a leaky bucket drained at
// the target, repaid over a few frames), a keyframe a few frames' worth.
// Nothing is known of a frame before it is coded (there is no look-ahead), so
// a screen that goes from still to moving all over is coded at the QP of the
// still one: a floor on the QP, set so that the busiest screen measured would
// take at most a few frames' worth, bounds that frame.
#include <cstddef>

namespace ombrel::streaming {

class FrameQpControl {
 public:
  // Complexity per pixel (bits at QP 0) of the busiest screen content
  // measured: hundreds of rectangles redrawn every frame over the whole
  // screen, about 10 for a frame that refers to the last one; a keyframe of
  // it about 12.
  static constexpr double kBusiestComplexity = 12;
  // At most this many frames' worth in one frame that refers to the last, and
  // what a keyframe is given: six frames' worth, but no more than a fifth of
  // a second of the target (at a few frames a second six frames' worth would
  // be a second or more: the first picture would wait for it that long).
  static constexpr double kMostFrames = 4, kKeyframeFrames = 6, kKeyframeSeconds = 0.2;
  // The leaky bucket's excess is repaid over this many frames.
  static constexpr double kRepayFrames = 8;
  static constexpr int kMinQp = 10, kMaxQp = 51;
  // Towards a finer QP at most this much a frame (coarser at once).
  static constexpr int kFinerStep = 3;

  FrameQpControl(int width, int height);

  // The target from the next frame on.
  void setTarget(int kbps, double fps);
  // The QP to code the next frame at.
  int nextQp(bool keyframe) const;
  // What the frame coded at `qp` took.
  void coded(size_t bytes, int qp, bool keyframe);

  double bitsPerFrame() const { return bitsPerFrame_; }
  double keyframeBits() const { return keyframeBits_; }
  double excessBits() const { return excessBits_; }

 private:
  double pixels_;
  double bitsPerFrame_ = 0;
  double keyframeBits_ = 0;
  double excessBits_ = 0;  // coded beyond the target so far (never below 0)
  // Complexity per pixel of the last frame of each kind (0: not yet known).
  double complexity_[2] = {0, 0};
  int lastQp_ = -1;  // of the last frame that referred to another
};

}  // namespace ombrel::streaming
