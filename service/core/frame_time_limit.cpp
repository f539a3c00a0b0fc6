#include "service/core/frame_time_limit.hpp"

namespace ombrel::service {

FrameTimeLimit::FrameTimeLimit(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                               std::function<void()> expired)
    : timer_(executor), limit_(limit), expired_(std::move(expired)) {}

void FrameTimeLimit::arm() {
  timer_.expires_after(limit_);
  timer_.async_wait([expired = expired_](const boost::system::error_code& ec) {
    if (!ec && expired) expired();
  });
}

void FrameTimeLimit::afterRead(bool completed, bool incomplete) {
  if (!incomplete) {
    if (started_) timer_.cancel();
    started_ = false;
    return;
  }
  if (completed || !started_) {
    started_ = true;
    if (!paused_) arm();
  }
}

void FrameTimeLimit::pause() {
  if (paused_) return;
  paused_ = true;
  if (started_) timer_.cancel();
}

void FrameTimeLimit::resume() {
  if (!paused_) return;
  paused_ = false;
  if (started_) arm();
}

void FrameTimeLimit::stop() {
  started_ = false;
  timer_.cancel();
}

}  // namespace ombrel::service
