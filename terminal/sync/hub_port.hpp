#pragma once
// What the sync host needs of the terminal hub: joining a headset (a bounded
// queue of encoded frames towards it and a sender of its frames into the hub)
// and the status summary of the control socket. The hub implements HubPort.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/sync/oneshot.hpp"

namespace ombrel_tmux_sync::hub {

// One complete encoded headset terminal frame, shared by every queue it sits in.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HubStatus {
  std::string session;
  std::vector<std::string> headsets;  // client names (device ids)
  std::uint64_t attached = 0;
  std::uint64_t screens = 0;
};

// Bytes of frames a headset may have waiting before it counts as not keeping up.
inline constexpr std::size_t kMaxQueuedBytes = 8u * 1024u * 1024u;

// A headset's queue of frames, bounded by frames and by bytes: the hub
// pushes without waiting (from any thread), the headset's writer pops;
// closing ends it after the frames already queued.
class ClientQueue {
 public:
  ClientQueue(boost::asio::any_io_executor executor, std::size_t capacity, std::size_t max_bytes = kMaxQueuedBytes)
      : capacity_(capacity), max_bytes_(max_bytes), executor_(executor), signal_(executor, 1) {}

  // False when the queue is full or closed (the hub then drops the headset).
  // The first refusal for lack of room calls the overflow handler.
  bool try_push(SharedFrame frame) {
    std::function<void()> overflowed;
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      const bool room = frames_.size() < capacity_ && (frames_.empty() || bytes_ + frame->size() <= max_bytes_);
      if (!room) {
        overflowed = std::move(on_overflow_);
        on_overflow_ = nullptr;
      } else {
        bytes_ += frame->size();
        frames_.push_back(std::move(frame));
      }
    }
    if (overflowed) {
      overflowed();
      return false;
    }
    wake();
    return true;
  }
  // Called once, on the pushing thread, when a frame finds no room.
  void on_overflow(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    on_overflow_ = std::move(handler);
  }
  std::size_t bytes() {
    std::lock_guard guard(lock_);
    return bytes_;
  }
  // Ends the queue once the frames in it have been taken.
  void close() {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
    }
    wake();
  }
  bool closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return frames_.size();
  }

  // A frame that is already there, without waiting.
  std::optional<SharedFrame> try_pop() {
    std::lock_guard guard(lock_);
    if (frames_.empty()) return std::nullopt;
    SharedFrame frame = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= frame->size();
    return frame;
  }

  // The next frame, or nullopt once the queue has ended.
  boost::asio::awaitable<std::optional<SharedFrame>> pop() {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (!frames_.empty()) {
          SharedFrame frame = std::move(frames_.front());
          frames_.pop_front();
          bytes_ -= frame->size();
          co_return frame;
        }
        if (closed_) co_return std::nullopt;
      }
      auto [ec] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

 private:
  void wake() {
    // A runtime being torn down has no writer left to wake.
    if (!runtime_stopped(executor_)) signal_.try_send(boost::system::error_code{});
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  boost::asio::any_io_executor executor_;
  std::mutex lock_;
  std::deque<SharedFrame> frames_;
  std::size_t bytes_ = 0;
  std::function<void()> on_overflow_;
  bool closed_ = false;
  // Wakes the writer; holds at most one pending wake-up.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// Posts one headset's frames into the hub; destroying it tells the hub that
// the headset left.
class ClientSender {
 public:
  virtual ~ClientSender() = default;
  // Never waits; lost when the hub has stopped.
  virtual void send(pelk_proto::generated::Frame frame) = 0;
  // False while the headset's frames in the hub are at their bound: its
  // reader then waits until `on_room`'s handler (called from any thread)
  // says there is room again.
  virtual bool has_room() const { return true; }
  virtual void on_room(std::function<void()> handler) { (void)handler; }
};

struct Joined {
  std::shared_ptr<ClientQueue> queue;
  std::unique_ptr<ClientSender> sender;
  std::uint64_t client = 0;
};

class HubPort {
 public:
  virtual ~HubPort() = default;
  // The terminal session the hub serves.
  virtual std::string session_name() const = 0;
  // Joins a headset under `name` with a frame queue of `capacity` frames.
  virtual Joined join(const std::string& name, std::size_t capacity) = 0;
  // The hub's summary; the empty status once the hub has stopped.
  virtual boost::asio::awaitable<HubStatus> status() = 0;
};

}  // namespace ombrel_tmux_sync::hub
