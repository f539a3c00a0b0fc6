#pragma once
// An unbounded queue between threads and one consuming coroutine. `push` never
// blocks; `finish` ends the stream after the items already queued.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <limits>
#include <optional>

#include "platform/context_shutdown.hpp"

namespace ombrel::platform {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(boost::asio::any_io_executor executor)
      : channel_(executor, std::numeric_limits<std::size_t>::max()), shutdown_(watchShutdown(executor)) {}

  // Thread-safe. Returns false once the queue has been finished.
  bool push(T item) {
    if (finished_.load() || shutdown_.down()) return false;
    return channel_.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
  }

  // Thread-safe; only the first call counts.
  void finish() {
    if (finished_.exchange(true) || shutdown_.down()) return;
    channel_.try_send(boost::system::error_code{}, std::optional<T>());
  }

  // An item already queued, without waiting: nullopt when there is none or
  // the stream has ended (then `ended` tells which).
  std::optional<T> tryPop() {
    std::optional<T> taken;
    if (ended_) return taken;
    channel_.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
      if (ec || !item)
        ended_ = true;
      else
        taken = std::move(item);
    });
    return taken;
  }
  bool ended() const { return ended_; }

  // The next item, or nullopt when the stream has ended.
  boost::asio::awaitable<std::optional<T>> pop() {
    if (ended_) co_return std::nullopt;
    auto [ec, item] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return item;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel_;
  const ContextShutdown& shutdown_;
  std::atomic<bool> finished_{false};
  bool ended_ = false;
};

}  // namespace ombrel::platform
