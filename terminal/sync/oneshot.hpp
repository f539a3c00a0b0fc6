#pragma once
// A one-shot channel: one value from a sender (any thread) to one waiting
// coroutine. When the sender goes without sending, the receiver learns that
// the channel closed.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace ombrel_tmux_sync {

// True once the io_context behind `executor` has stopped: while a runtime is
// torn down, its channels' waiting operations are already gone and must not
// be woken.
inline bool runtime_stopped(const boost::asio::any_io_executor& executor) {
  if (auto* io = executor.target<boost::asio::io_context::executor_type>()) return io->context().stopped();
  return false;
}

template <class T>
class OneShot {
  // The value sits beside a signal-only channel that wakes the receiver.
  struct State {
    explicit State(boost::asio::any_io_executor executor) : executor(executor), signal(executor, 1) {}
    boost::asio::any_io_executor executor;
    std::mutex lock;
    std::optional<T> value;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { drop(); }

    // Sends the value; false when a value was sent before.
    bool send(T value) {
      if (!state_) return false;
      auto state = std::move(state_);
      {
        std::lock_guard guard(state->lock);
        state->value = std::move(value);
      }
      if (!runtime_stopped(state->executor)) {
        state->signal.try_send(boost::system::error_code{});
        state->signal.close();
      }
      return true;
    }

   private:
    void drop() {
      if (state_ && !runtime_stopped(state_->executor)) state_->signal.close();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The value, or nullopt when the sender went without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
      std::optional<T> out;
      bool ready = false;
      {
        std::lock_guard guard(state_->lock);
        ready = state_->value.has_value();
      }
      if (!ready) co_await state_->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      {
        std::lock_guard guard(state_->lock);
        out = std::move(state_->value);
        state_->value.reset();
      }
      co_return out;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor) {
    auto state = std::make_shared<State>(executor);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace ombrel_tmux_sync
