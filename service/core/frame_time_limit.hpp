#pragma once
// The time a peer has to finish a frame it started sending: it runs from the
// read that began the frame (or that completed the frame before it) and
// stands still while the peer is not being read, so that only the peer's own
// slowness counts. All calls on the timer's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace ombrel::service {

// A connection (of the main port or the display port) that has not said hello
// this long after it was accepted, or that leaves a frame it started
// incomplete this long, is closed: idle or stalled peers must not hold the
// server's few places.
constexpr std::chrono::seconds kHelloTimeLimit{10};
constexpr std::chrono::seconds kFrameTimeLimit{10};

class FrameTimeLimit {
 public:
  // `expired` runs on the executor when the limit passes; it may outlive this
  // object, so it must hold what it needs (weakly).
  FrameTimeLimit(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                 std::function<void()> expired);

  // After a read: whether it completed at least one frame, and whether a
  // frame is left incomplete.
  void afterRead(bool completed, bool incomplete);
  // The peer is not read for a while (its backlog drains), then is again.
  void pause();
  void resume();
  void stop();

 private:
  void arm();

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration limit_;
  std::function<void()> expired_;
  bool started_ = false;
  bool paused_ = false;
};

}  // namespace ombrel::service
