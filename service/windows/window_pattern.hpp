#pragma once
// A synthetic frame source for test windows: a page of grey source-like text
// on a dark background, chosen by a seed, scrolling up four rows a frame or
// standing still (then only the frame repeater keeps the track alive). The
// same size and seed always give the same page. Runs on its own serial queue.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "service/windows/frame_repeater.hpp"
#include "service/windows/window_frames.hpp"

namespace ombrel::windows {

// The luma of the page, repeated so that any `height` rows from a row below
// `period` lie inside it.
struct PatternCanvas {
  int width = 0, height = 0, period = 0, lineHeight = 0;
  std::vector<uint8_t> luma;  // width x (height + period), video range 16...235

  static PatternCanvas draw(int width, int height, int64_t seed);
  // The text lines of the page (what draw() paints), for a seed and a line count.
  static std::vector<std::string> lines(int64_t seed, int count, int charactersPerLine);
};

class WindowPattern : public WindowFrames, public std::enable_shared_from_this<WindowPattern> {
 public:
  static std::shared_ptr<WindowPattern> create(int width, int height, int fps, bool moving, int64_t seed,
                                               OnFrame onFrame);
  ~WindowPattern() override;

  void start();  // draws the page, delivers the first frame and starts the timer
  void resize(int width, int height) override;
  void setFrameRate(int fps) override;
  void setPaused(bool paused) override;
  void stop() override;  // waits for the pattern's queue; not from that queue

 private:
  WindowPattern(int width, int height, int fps, bool moving, int64_t seed, OnFrame onFrame);
  void prepare();
  void emit();
  void schedule();

  int fps_;
  bool moving_;
  int64_t seed_;
  OnFrame onFrame_;
  platform::SerialQueue queue_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_;  // when the last frame was due; none before the first
  int width_, height_;
  std::unique_ptr<PatternCanvas> canvas_;
  std::shared_ptr<FrameRepeater> repeater_;
  int64_t frameNumber_ = 0;
};

}  // namespace ombrel::windows
