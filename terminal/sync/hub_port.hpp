#pragma once
// What the sync host needs of the terminal hub: joining a headset (a bounded
// queue of encoded frames towards it and a sender of its frames into the hub)
// and the status summary of the control socket. The hub implements HubPort.
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal/bridge/headset_terminal.pb.h"

namespace ombrel_tmux_sync::hub {

// One complete encoded headset terminal frame, shared by every queue it sits in.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

struct HubStatus {
  std::string session;
  std::vector<std::string> headsets;  // client names (device ids)
  std::uint64_t attached = 0;
  std::uint64_t screens = 0;
};

// A headset's queue of frames: the hub pushes without waiting, the headset's
// writer pops; closing ends it after the frames already queued.
class ClientQueue {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SharedFrame)>;

 public:
  ClientQueue(boost::asio::any_io_executor executor, std::size_t capacity) : channel_(executor, capacity) {}

  // False when the queue is full or closed (the hub then drops the headset).
  bool try_push(SharedFrame frame) {
    if (closed_.load()) return false;
    return channel_.try_send(boost::system::error_code{}, std::move(frame));
  }
  // Ends the queue once the frames in it have been taken.
  void close() {
    if (closed_.exchange(true)) return;
    // The end marker takes no slot of its own: a full queue closes at once.
    if (!channel_.try_send(boost::system::error_code{}, SharedFrame{})) channel_.close();
  }
  bool closed() const { return closed_.load(); }

  // The next frame, or nullopt once the queue has ended.
  boost::asio::awaitable<std::optional<SharedFrame>> pop() {
    if (ended_) co_return std::nullopt;
    auto [ec, frame] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !frame) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return frame;
  }

 private:
  Channel channel_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;
};

// Posts one headset's frames into the hub; destroying it tells the hub that
// the headset left.
class ClientSender {
 public:
  virtual ~ClientSender() = default;
  // Never waits; lost when the hub has stopped.
  virtual void send(pelk_proto::generated::Frame frame) = 0;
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
