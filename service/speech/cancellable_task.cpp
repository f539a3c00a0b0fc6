/*
 * Runs a coroutine body on its own serial queue and lets other threads stop it or wait for its
 * end. Cancelling sets an atomic flag, then posts to the queue to wake a sleeping body; the timer
 * pointer is only touched there, so it needs no lock. The end is kept twice, as a flag and as a
 * one-slot channel message.
 */
#include "service/speech/cancellable_task.hpp"

#include "common/log.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;

CancellableTask::CancellableTask(platform::SerialQueue queue) : queue_(queue), ended_signal_(queue, 1) {}

namespace {
// A coroutine of its own, with its arguments copied into its frame: a
// coroutine lambda's captures die with the lambda.
asio::awaitable<void> runTask(std::string label, std::shared_ptr<CancellableTask> task, CancellableTask::Body body,
                              std::function<void()> ended) {
  try {
    // A body that throws is logged here and still reaches `ended()`, without which a joiner would
    // wait forever.
    co_await body(task);
  } catch (const std::exception& error) {
    log(label + ": " + error.what());
  } catch (...) {
    log(label + ": ended by an unknown exception");
  }
  ended();
}
}  // namespace

std::shared_ptr<CancellableTask> CancellableTask::start(const std::string& label, Body body) {
  auto task = std::shared_ptr<CancellableTask>(new CancellableTask(platform::makeQueue(label)));
  std::weak_ptr<CancellableTask> weak = task;
  // The raw pointer in the callback stays valid because the coroutine's frame holds `task` until
  // it finishes.
  asio::co_spawn(task->queue_,
                 runTask(label, task, std::move(body),
                         [raw = task.get()] {
                           raw->ended_.store(true);
                           raw->ended_signal_.try_send(boost::system::error_code{});
                         }),
                 asio::detached);
  return task;
}

void CancellableTask::cancel() {
  cancelled_.store(true);
  asio::post(queue_, [self = shared_from_this()] {
    if (self->sleeping_) self->sleeping_->cancel();
  });
}

asio::awaitable<void> CancellableTask::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(queue_, duration);
  // Set before the flag is tested: a cancel that comes after the test finds the timer through its
  // posted handler.
  sleeping_ = &timer;
  if (!cancelled()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeping_ = nullptr;
}

asio::awaitable<void> CancellableTask::join() {
  if (ended_.load()) co_return;
  co_await ended_signal_.async_receive(asio::as_tuple(asio::use_awaitable));
  // Leave the signal for a later joiner.
  ended_signal_.try_send(boost::system::error_code{});
}

}  // namespace ombrel::speech
