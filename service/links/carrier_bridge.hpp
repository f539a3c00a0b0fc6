#pragma once
// The Bluetooth carriers' TCP leg: one plain TCP connection to 127.0.0.1 on
// the link port per Bluetooth link, copying bytes both ways unchanged.
// Towards the headset it stops reading while the carrier holds 256 KiB or more
// unsent; towards the link relay it ends the link when more than 2 MiB handed
// to TCP have not finished sending.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/runtime.hpp"

namespace ombrel::links {

struct CarrierBridgeLimits {
  size_t readSize = 4096;
  int64_t backlogThreshold = 262144;  // TCP reading pauses at this carrier backlog
  std::chrono::milliseconds backlogPoll{20};
  int64_t pendingLimit = 2097152;  // the link ends past this many unsent TCP bytes
};

class CarrierBridge : public std::enable_shared_from_this<CarrierBridge> {
 public:
  // Sends bytes to the headset; false ends the link. Called on the bridge's queue.
  using Send = std::function<bool(std::vector<uint8_t>)>;
  // Bytes the carrier accepted from `Send` and has not delivered yet.
  using Backlog = std::function<int64_t()>;
  // Called exactly once, on the bridge's queue, after the bridge closed.
  using Ended = std::function<void()>;

  using Limits = CarrierBridgeLimits;

  // Starts connecting at once. Never fails; a failed connection closes the bridge.
  static std::shared_ptr<CarrierBridge> create(uint16_t port, Send send, Backlog backlog, Ended ended,
                                               Limits limits = {});
  ~CarrierBridge();

  // Bytes from the headset. Any thread; only enqueues. Bytes that arrive
  // before the TCP connection is ready are sent, in order, once it is.
  void receive(std::span<const uint8_t> bytes);
  void receive(std::vector<uint8_t> bytes);
  // Any thread, any number of times.
  void close();

  // Diagnostics for tests and benchmarks (read on any thread).
  int64_t pendingBytes() const { return pendingSnapshot_.load(); }
  uint64_t backlogPauses() const { return pauses_.load(); }

 private:
  CarrierBridge(uint16_t port, Send send, Backlog backlog, Ended ended, Limits limits);
  void connect();
  void read();
  void readWhenDrained();
  void writeNext();
  void closeNow();

  platform::SerialQueue queue_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer drainTimer_;
  uint16_t port_;
  Send send_;
  Backlog backlog_;
  Ended ended_;
  Limits limits_;
  int64_t pending_ = 0;
  bool closed_ = false;
  bool connected_ = false;
  bool writing_ = false;
  std::deque<std::vector<uint8_t>> outbox_;
  std::vector<uint8_t> readBuffer_;
  std::atomic<int64_t> pendingSnapshot_{0};
  std::atomic<uint64_t> pauses_{0};
};

}  // namespace ombrel::links
