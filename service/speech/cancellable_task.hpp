#pragma once
// A background coroutine on a serial queue of the worker pool that can be
// told to stop: its sleeps end early once cancelled, it checks `cancelled()`
// between steps, and one other coroutine may await its end.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime.hpp"

namespace ombrel::speech {

class CancellableTask : public std::enable_shared_from_this<CancellableTask> {
 public:
  using Body = std::function<boost::asio::awaitable<void>(std::shared_ptr<CancellableTask>)>;
  // Starts `body` at once on a new serial queue.
  static std::shared_ptr<CancellableTask> start(const std::string& label, Body body);

  // Thread-safe; a sleep in progress ends at once.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Inside the body: waits `duration`, or less when cancelled.
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Waits until the body has ended (from any coroutine).
  boost::asio::awaitable<void> join();

 private:
  explicit CancellableTask(platform::SerialQueue queue);
  platform::SerialQueue queue_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
  boost::asio::steady_timer* sleeping_ = nullptr;  // on the queue only
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_signal_;
};

}  // namespace ombrel::speech
