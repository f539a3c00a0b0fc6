#include "service/links/carrier_bridge.hpp"

namespace ombrel::links {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<CarrierBridge> CarrierBridge::create(uint16_t port, Send send, Backlog backlog, Ended ended,
                                                     Limits limits) {
  std::shared_ptr<CarrierBridge> bridge(
      new CarrierBridge(port, std::move(send), std::move(backlog), std::move(ended), limits));
  asio::post(bridge->queue_, [weak = std::weak_ptr<CarrierBridge>(bridge)] {
    if (auto self = weak.lock()) self->connect();
  });
  return bridge;
}

CarrierBridge::CarrierBridge(uint16_t port, Send send, Backlog backlog, Ended ended, Limits limits)
    : queue_(platform::makeQueue("ombrel.carrier")),
      socket_(queue_),
      drainTimer_(queue_),
      port_(port),
      send_(std::move(send)),
      backlog_(std::move(backlog)),
      ended_(std::move(ended)),
      limits_(limits),
      readBuffer_(limits.readSize) {}

CarrierBridge::~CarrierBridge() = default;

void CarrierBridge::connect() {
  if (closed_) return;
  tcp::endpoint target(asio::ip::address_v4::loopback(), port_);
  socket_.async_connect(target, [weak = weak_from_this()](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (error) return self->closeNow();
    boost::system::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    self->connected_ = true;
    self->writeNext();
    self->read();  // the first read does not consult the backlog
  });
}

void CarrierBridge::read() {
  socket_.async_read_some(asio::buffer(readBuffer_), [weak = weak_from_this()](const boost::system::error_code& error,
                                                                                size_t count) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (count > 0) {
      std::vector<uint8_t> piece(self->readBuffer_.begin(), self->readBuffer_.begin() + count);
      if (!self->send_(std::move(piece))) return self->closeNow();
      if (self->closed_) return;
    }
    if (error) return self->closeNow();  // end of stream or a receive error
    self->readWhenDrained();
  });
}

void CarrierBridge::readWhenDrained() {
  if (backlog_ && backlog_() >= limits_.backlogThreshold) {
    pauses_.fetch_add(1);
    drainTimer_.expires_after(limits_.backlogPoll);
    drainTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->readWhenDrained();
    });
    return;
  }
  read();
}

void CarrierBridge::receive(std::span<const uint8_t> bytes) {
  receive(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void CarrierBridge::receive(std::vector<uint8_t> bytes) {
  asio::post(queue_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->closed_ || bytes.empty()) return;
    self->pending_ += int64_t(bytes.size());
    self->pendingSnapshot_ = self->pending_;
    if (self->pending_ > self->limits_.pendingLimit) return self->closeNow();  // the crossing chunk is not sent
    self->outbox_.push_back(std::move(bytes));
    self->writeNext();
  });
}

void CarrierBridge::writeNext() {
  if (closed_ || !connected_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [weak = weak_from_this()](const boost::system::error_code& error, size_t) {
                      auto self = weak.lock();
                      if (!self) return;
                      self->writing_ = false;
                      if (self->closed_) return;
                      self->pending_ -= int64_t(self->outbox_.front().size());
                      self->pendingSnapshot_ = self->pending_;
                      self->outbox_.pop_front();
                      if (error) return self->closeNow();
                      self->writeNext();
                    });
}

void CarrierBridge::close() {
  asio::post(queue_, [self = shared_from_this()] { self->closeNow(); });
}

void CarrierBridge::closeNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  drainTimer_.cancel();
  outbox_.clear();
  auto ended = std::move(ended_);
  ended_ = nullptr;
  if (ended) ended();
}

}  // namespace ombrel::links
