#include "tcp_connection.hpp"

namespace ombrel::platform {

std::string endpointName(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

TcpConnection::TcpConnection(asio::ip::tcp::socket socket, SerialQueue queue)
    : socket_(std::move(socket)), queue_(std::move(queue)) {
  boost::system::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
  local_ = socket_.local_endpoint(ec);
  if (socket_.is_open()) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

std::shared_ptr<TcpConnection> TcpConnection::connect(const std::string& host, uint16_t port, SerialQueue queue) {
  auto connection = std::make_shared<TcpConnection>(asio::ip::tcp::socket(queue), queue);
  connection->connectPending_ = true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  connection->remote_ = asio::ip::tcp::endpoint(ec ? asio::ip::address_v4::loopback() : address, port);
  return connection;
}

std::string TcpConnection::remoteName() const { return endpointName(remote_); }

void TcpConnection::setStateHandler(StateHandler handler) {
  auto self = shared_from_this();
  asio::dispatch(queue_, [self, handler = std::move(handler)]() mutable { self->stateHandler_ = std::move(handler); });
}

void TcpConnection::setState(State state, const boost::system::error_code& ec) {
  if (state_ == State::cancelled || state_ == State::failed) return;
  state_ = state;
  if (stateHandler_) stateHandler_(state, ec);
}

void TcpConnection::start() {
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    if (self->state_ != State::setup) return;
    if (!self->connectPending_) {
      self->setState(State::ready);
      return;
    }
    self->socket_.async_connect(self->remote_, asio::bind_executor(self->queue_, [self](const boost::system::error_code& ec) {
      if (self->state_ == State::cancelled) return;
      if (ec) {
        self->setState(State::failed, ec);
        return;
      }
      boost::system::error_code ignored;
      self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->local_ = self->socket_.local_endpoint(ignored);
      self->setState(State::ready);
      if (!self->writes_.empty() && !self->writing_) self->writeNext();
    }));
  });
}

void TcpConnection::receive(std::size_t minimum, std::size_t maximum, ReceiveHandler handler) {
  auto self = shared_from_this();
  asio::dispatch(queue_, [self, minimum, maximum, handler = std::move(handler)]() mutable {
    if (self->state_ == State::cancelled || !self->socket_.is_open()) {
      handler({}, true, asio::error::operation_aborted);
      return;
    }
    self->readBuffer_.resize(std::max<std::size_t>(maximum, 1));
    asio::async_read(self->socket_, asio::buffer(self->readBuffer_), asio::transfer_at_least(std::max<std::size_t>(minimum, 1)),
                     asio::bind_executor(self->queue_, [self, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
                       if (n > 0) self->lastReceived_ = std::chrono::steady_clock::now().time_since_epoch().count();
                       std::vector<uint8_t> data(self->readBuffer_.begin(), self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
                       if (ec == asio::error::eof) {
                         handler(std::move(data), true, {});
                       } else {
                         handler(std::move(data), static_cast<bool>(ec), ec);
                       }
                     }));
  });
}

void TcpConnection::send(std::vector<uint8_t> bytes, SendCompletion completion) {
  auto self = shared_from_this();
  asio::dispatch(queue_, [self, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
    if (self->state_ == State::cancelled || self->state_ == State::failed) {
      if (completion) completion(asio::error::operation_aborted);
      return;
    }
    self->writes_.push_back({std::move(bytes), std::move(completion)});
    if (!self->writing_ && self->state_ == State::ready) self->writeNext();
  });
}

void TcpConnection::writeNext() {
  if (writes_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                    asio::bind_executor(queue_, [self](const boost::system::error_code& ec, std::size_t) {
                      if (self->writes_.empty()) return;
                      auto done = std::move(self->writes_.front());
                      self->writes_.pop_front();
                      if (done.completion) done.completion(ec);
                      if (ec) {
                        // Everything still queued fails with the same error.
                        auto rest = std::move(self->writes_);
                        self->writes_.clear();
                        self->writing_ = false;
                        for (auto& pending : rest)
                          if (pending.completion) pending.completion(ec);
                        if (ec != asio::error::operation_aborted) self->setState(State::failed, ec);
                        return;
                      }
                      self->writeNext();
                    }));
}

void TcpConnection::cancel() {
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    if (self->state_ == State::cancelled) return;
    boost::system::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    auto previous = self->state_;
    self->state_ = State::cancelled;
    if (!self->writing_) {
      auto rest = std::move(self->writes_);
      self->writes_.clear();
      for (auto& pending : rest)
        if (pending.completion) pending.completion(asio::error::operation_aborted);
    }
    if (previous != State::failed && self->stateHandler_) self->stateHandler_(State::cancelled, {});
  });
}

}  // namespace ombrel::platform
