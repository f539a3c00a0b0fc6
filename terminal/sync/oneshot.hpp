#pragma once
// A one-shot channel: one value from a sender to one waiting coroutine. When
// the sender goes without sending, the receiver learns that the channel
// closed.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <optional>

namespace ombrel_tmux_sync {

template <class T>
class OneShot {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        channel_ = std::move(other.channel_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Sends the value; false when the receiver is gone or a value was sent.
    bool send(T value) {
      if (!channel_) return false;
      auto channel = std::move(channel_);
      return channel->try_send(boost::system::error_code{}, std::move(value));
    }
    bool valid() const { return channel_ != nullptr; }

   private:
    void drop() {
      if (channel_) channel_->close();
      channel_.reset();
    }
    std::shared_ptr<Channel> channel_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (channel_) channel_->close();
    }

    // The value, or nullopt when the sender went without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
      auto [ec, value] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return std::optional<T>(std::move(value));
    }

   private:
    std::shared_ptr<Channel> channel_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor) {
    auto channel = std::make_shared<Channel>(executor, 1);
    return {Sender(channel), Receiver(channel)};
  }
};

}  // namespace ombrel_tmux_sync
