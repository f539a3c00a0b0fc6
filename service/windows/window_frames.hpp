#pragma once
// The frame source of one shared window: a capture of a real window, or a
// synthetic test pattern. Frames are 4:2:0 buffers with CLOCK_MONOTONIC
// timestamps in nanoseconds; none of the operations reports a failure.
#include <cstdint>
#include <memory>

#include "service/display/video_frame.hpp"

namespace ombrel::windows {

using Frame = std::shared_ptr<const display::VideoBuffer>;
using OnFrame = std::function<void(Frame frame, uint64_t ns)>;

class WindowFrames {
 public:
  virtual ~WindowFrames() = default;
  virtual void resize(int width, int height) = 0;  // new frame size in pixels
  virtual void setFrameRate(int fps) = 0;
  virtual void setPaused(bool paused) = 0;  // no frames are delivered while paused
  virtual void stop() = 0;  // for good: nothing is delivered afterwards
};

}  // namespace ombrel::windows
