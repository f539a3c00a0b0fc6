#pragma once
// The capture of one X window: the window is redirected off screen
// (XComposite, automatic: it still shows on the desktop), its pixmap is read
// when XDamage says its content changed, scaled to the stream size and handed
// on as 4:2:0 frames through a frame repeater. A capture thread of its own
// waits on the X connection; the repeater runs on the capture's serial queue
// "ombrel.window.capture.<id>". The end (the window destroyed, the display
// gone) is reported once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "service/display/display_error.hpp"
#include "service/windows/frame_repeater.hpp"
#include "service/windows/window_frames.hpp"

namespace ombrel::windows {

class WindowCapture : public WindowFrames, public std::enable_shared_from_this<WindowCapture> {
 public:
  using OnEnd = std::function<void(display::DisplayError)>;
  struct Found {
    uint32_t window = 0;
    double scale = 1.0;  // pixels per point: X has one pixel per point
  };

  // Whether the window can be captured. Throws DisplayError: noDisplay without
  // an X display, failed "That window is no longer open on the computer." when the
  // window does not exist.
  static Found find(uint32_t windowID, const std::string& display = {});

  static std::shared_ptr<WindowCapture> create(uint32_t windowID, int fps, OnFrame onFrame, OnEnd onEnd,
                                               std::string display = {});
  ~WindowCapture() override;

  // Opens the capture at this frame size; frames flow once it returns. Throws
  // DisplayError when the window cannot be captured.
  void start(int width, int height);
  void resize(int width, int height) override;
  void setFrameRate(int fps) override;
  void setPaused(bool paused) override;
  void stop() override;  // waits for the capture thread; not from the capture's queue

  uint64_t framesCaptured() const { return captured_.load(); }

 private:
  WindowCapture(uint32_t windowID, int fps, OnFrame onFrame, OnEnd onEnd, std::string display);
  struct X;
  void run();
  void end(display::DisplayError error);

  uint32_t windowID_;
  OnFrame onFrame_;
  OnEnd onEnd_;
  std::string display_;
  platform::SerialQueue queue_;
  std::shared_ptr<FrameRepeater> repeater_;  // on queue_

  std::mutex lock_;
  int fps_;
  int width_ = 0, height_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<bool> refresh_{false};  // grab again although nothing changed (a new size)
  std::atomic<uint64_t> captured_{0};
  std::unique_ptr<X> x_;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the capture thread's wait
  std::thread thread_;
};

}  // namespace ombrel::windows
