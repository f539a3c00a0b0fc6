#pragma once
// Unbounded channels between tasks of the terminal runtime.
//
// `Sender` is copyable; when the last copy is gone the receiver sees the end
// of the stream after the items already queued. `Receiver` is move-only; once
// it is gone every send fails and `Sender::closed` turns true. Sends never wait.
// A one-shot reply slot is a channel that carries at most one item.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/context_shutdown.hpp"

namespace pelk_tmux::chan {

namespace asio = boost::asio;

template <class T>
struct Shared {
  explicit Shared(asio::any_io_executor ex)
      : channel(ex, std::numeric_limits<std::size_t>::max()),
        down(&ombrel::platform::watchShutdown(ex)) {}
  bool usable() const { return !receiver_gone.load() && !down->down(); }
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> channel;
  const ombrel::platform::ContextShutdown* down;
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_gone{false};
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {
    if (s_) s_->senders.fetch_add(1);
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    release();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!s_ || !s_->usable()) return false;
    return s_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
  }
  bool closed() const { return !s_ || s_->receiver_gone.load(); }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void release() {
    if (s_ && s_->senders.fetch_sub(1) == 1 && s_->usable()) {
      // The last sender: the receiver learns that the stream has ended.
      s_->channel.try_send(boost::system::error_code{}, std::optional<T>());
    }
    s_.reset();
  }
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    ended_ = o.ended_;
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    if (ended_ || !s_) co_return std::nullopt;
    auto [ec, item] = co_await s_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return item;
  }

  // An item that is already queued, without waiting.
  std::optional<T> try_recv() {
    if (ended_ || !s_) return std::nullopt;
    std::optional<T> out;
    bool got = s_->channel.try_receive([&](boost::system::error_code, std::optional<T> item) {
      if (!item) ended_ = true;
      out = std::move(item);
    });
    if (!got) return std::nullopt;
    return out;
  }

  void close() {
    if (s_) {
      s_->receiver_gone.store(true);
      s_->channel.reset();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<Shared<T>> s_;
  bool ended_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(asio::any_io_executor ex) {
  auto s = std::make_shared<Shared<T>>(ex);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace pelk_tmux::chan
