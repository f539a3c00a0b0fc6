#pragma once
// Coordination between tasks of the terminal service. Everything here runs on
// the terminal library's single-threaded runtime, so none of it takes a lock.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pelk_tmux::server {

namespace asio = boost::asio;

// A wake-up that remembers one pending wake: a `notify` given while nobody
// waits satisfies the next `wait`.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  // True when woken, false when `limit` passed first.
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    if (!notified_) {
      if (limit) {
        timer_.expires_after(*limit);
      } else {
        timer_.expires_at(asio::steady_timer::time_point::max());
      }
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    bool woken = notified_;
    notified_ = false;
    co_return woken;
  }
  // Forgets a stored wake: what it asked for is about to be done anyway.
  void clear() { notified_ = false; }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// A mutex for tasks: waiters are served in arrival order; a waiter whose task
// is destroyed while it waits gives up its place (or passes the lock on).
class AsyncMutex {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
    struct Registration {
      AsyncMutex* m;
      std::shared_ptr<Waiter> w;
      bool done = false;
      ~Registration() {
        if (done) return;
        if (w->granted) {
          m->unlock();  // the lock was handed to us but we are gone: pass it on
        } else {
          std::erase(m->waiters_, w);
        }
      }
    } reg{this, w};
    while (!w->granted) {
      boost::system::error_code ec;
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    reg.done = true;
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A broadcast channel keeping the last `capacity` messages. A receiver that
// falls further behind is told it lagged and then gets the oldest message
// still kept.
template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;
    std::deque<T> buffer;
    std::uint64_t first = 0;  // sequence number of buffer.front()
    std::uint64_t next = 0;   // sequence number of the next message sent
    bool closed = false;
    std::vector<std::weak_ptr<Signal>> waiters;
    void wake() {
      for (auto& w : waiters) {
        if (auto s = w.lock()) s->notify();
      }
      std::erase_if(waiters, [](const auto& w) { return w.expired(); });
    }
  };

 public:
  enum class Status { message, lagged, closed };

  class Receiver {
   public:
    Receiver(std::shared_ptr<Shared> s, asio::any_io_executor ex)
        : s_(std::move(s)), signal_(std::make_shared<Signal>(ex)), next_(s_->next) {
      s_->waiters.push_back(signal_);
    }
    // The next message, a lag, or the end once the sender is gone.
    asio::awaitable<std::pair<Status, std::optional<T>>> recv() {
      for (;;) {
        if (next_ < s_->first) {
          next_ = s_->first;
          co_return std::make_pair(Status::lagged, std::optional<T>());
        }
        if (next_ < s_->next) {
          T item = s_->buffer[static_cast<std::size_t>(next_ - s_->first)];
          ++next_;
          co_return std::make_pair(Status::message, std::optional<T>(std::move(item)));
        }
        if (s_->closed) co_return std::make_pair(Status::closed, std::optional<T>());
        co_await signal_->wait();
      }
    }
    // Wakes a task waiting in recv (it then looks again).
    void poke() { signal_->notify(); }

   private:
    std::shared_ptr<Shared> s_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<Shared>(capacity)) {}
  ~Broadcast() {
    s_->closed = true;
    s_->wake();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  void send(T item) {
    s_->buffer.push_back(std::move(item));
    ++s_->next;
    while (s_->buffer.size() > s_->capacity) {
      s_->buffer.pop_front();
      ++s_->first;
    }
    s_->wake();
  }
  std::shared_ptr<Receiver> subscribe(asio::any_io_executor ex) { return std::make_shared<Receiver>(s_, ex); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace pelk_tmux::server
