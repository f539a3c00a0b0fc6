/*
 * Keeps one stored frame and one chain of timer waits: frame() stores and delivers, tick() sends
 * the stored frame again once enough time has passed since the last delivery, and schedule()
 * rearms the timer after each tick. New frames, repeats and the delivery on leaving a pause all
 * set lastSentNs_, so each puts off the next repeat.
 */
#include "service/windows/frame_repeater.hpp"

namespace ombrel::windows {

using display::monotonicNs;

FrameRepeater::FrameRepeater(platform::SerialQueue queue, OnFrame deliver)
    : queue_(queue), deliver_(std::move(deliver)), timer_(queue) {}

std::shared_ptr<FrameRepeater> FrameRepeater::create(platform::SerialQueue queue, OnFrame deliver) {
  std::shared_ptr<FrameRepeater> repeater(new FrameRepeater(queue, std::move(deliver)));
  boost::asio::post(queue, [weak = std::weak_ptr(repeater)] {
    if (auto self = weak.lock()) self->schedule();
  });
  return repeater;
}

void FrameRepeater::schedule() {
  if (stopped_) return;
  // A slack of up to 20 ms is allowed; steady_timer fires on time or a little late.
  timer_.expires_after(std::chrono::nanoseconds(kTickNs));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    // A wait that ended just before stop() cancelled the timer still arrives without an error, so
    // the flag is checked too.
    if (!self || self->stopped_) return;
    self->tick();
    self->schedule();
  });
}

void FrameRepeater::frame(Frame frame, uint64_t ns) {
  if (stopped_) return;
  last_ = std::move(frame);
  repeats_ = 0;
  if (paused_) return;
  lastSentNs_ = monotonicNs();
  deliver_(last_, ns);
}

void FrameRepeater::tick() {
  if (stopped_ || paused_ || !last_) return;
  uint64_t now = monotonicNs();
  uint64_t elapsed = now - lastSentNs_;
  bool due = repeats_ < kFastRepeats ? elapsed >= quietNs_ : elapsed > kSlowNs;
  if (!due) return;
  repeats_ += 1;
  lastSentNs_ = now;
  deliver_(last_, now);
}

void FrameRepeater::setFrameRate(int fps) {
  uint64_t interval = fps > 0 ? 1'000'000'000ull / static_cast<uint64_t>(fps) : 0;
  // At 5 fps the interval is 200 ms and a repeat is due after 220 ms; at 10 fps it equals the
  // tick, so the 95 ms limit applies.
  quietNs_ = interval > kTickNs ? interval + kLateNs : kQuietNs;
}

void FrameRepeater::setPaused(bool paused) {
  bool resumed = paused_ && !paused;
  paused_ = paused;
  if (resumed && last_ && !stopped_) {
    lastSentNs_ = monotonicNs();
    deliver_(last_, lastSentNs_);
  }
}

void FrameRepeater::stop() {
  stopped_ = true;
  timer_.cancel();
  last_.reset();
}

}  // namespace ombrel::windows
