#pragma once
// Sits between a frame source and its consumer and sends the last frame again
// while the source is quiet (an unchanged window makes no frames, but the
// encoder and the headset must keep receiving video): every 100 ms for the
// first ten repeats after a new frame, then once a second, each stamped with
// the current time. A source slower than ten frames a second is repeated no
// faster than its own rate: a frame is sent again only when the next one is
// late. Runs on its owner's serial queue: every call must come from that
// queue.
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime.hpp"
#include "service/windows/window_frames.hpp"

namespace ombrel::windows {

class FrameRepeater : public std::enable_shared_from_this<FrameRepeater> {
 public:
  static constexpr uint64_t kTickNs = 100'000'000;
  static constexpr uint64_t kQuietNs = 95'000'000;  // a repeat is due this long after a delivery
  static constexpr int kFastRepeats = 10;
  static constexpr uint64_t kSlowNs = 999'999'999;  // then once a second
  // A source's frame this much late is repeated (below ten frames a second).
  static constexpr uint64_t kLateNs = 20'000'000;

  // Starts ticking at once (first tick after 100 ms).
  static std::shared_ptr<FrameRepeater> create(platform::SerialQueue queue, OnFrame deliver);

  void frame(Frame frame, uint64_t ns);  // a new frame: delivered at once unless paused
  void setPaused(bool paused);  // leaving the pause delivers the stored frame at once
  bool paused() const { return paused_; }
  // The source's frame rate (0 or less: not known).
  void setFrameRate(int fps);
  void stop();  // no tick and no frame afterwards

  // One tick, as the timer runs it (tests call it directly).
  void tick();

 private:
  FrameRepeater(platform::SerialQueue queue, OnFrame deliver);
  void schedule();
  platform::SerialQueue queue_;
  OnFrame deliver_;
  boost::asio::steady_timer timer_;
  Frame last_;
  uint64_t lastSentNs_ = 0;
  int repeats_ = 0;
  uint64_t quietNs_ = kQuietNs;  // a fast repeat is due this long after a delivery
  bool paused_ = false;
  bool stopped_ = false;
};

}  // namespace ombrel::windows
