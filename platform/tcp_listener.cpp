/*
 * Opens an acceptor, then hands each accepted socket to the connection handler, with one accept
 * outstanding at a time: acceptNext() starts the next from the completion of the last. start() and
 * cancel() post their work to the queue, so `cancelled_` needs no lock there. The handlers must be
 * set before start(), since they are read on the queue.
 */
#include "tcp_listener.hpp"

#include "platform/descriptors.hpp"

namespace ombrel::platform {

TcpListener::TcpListener(SerialQueue queue, asio::ip::address address, uint16_t port)
    : queue_(queue), acceptor_(queue), endpoint_(address, port) {}

void TcpListener::start() {
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    boost::system::error_code ec;
    self->acceptor_.open(self->endpoint_.protocol(), ec);
    if (!ec) setCloseOnExec(self->acceptor_.native_handle());
    if (!ec) self->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) self->acceptor_.bind(self->endpoint_, ec);
    if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (self->stateHandler_) self->stateHandler_(State::failed, ec);
      return;
    }
    // Port 0 lets the system pick a free port at bind, so the real number is read back from the
    // socket before `ready` is reported.
    self->boundPort_ = self->acceptor_.local_endpoint(ec).port();
    if (self->stateHandler_) self->stateHandler_(State::ready, {});
    self->acceptNext();
  });
}

void TcpListener::acceptNext() {
  auto self = shared_from_this();
  acceptor_.async_accept(asio::bind_executor(queue_, [self](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
    if (self->cancelled_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Running out of descriptors is passing: try again shortly.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        auto timer = std::make_shared<asio::steady_timer>(self->queue_, std::chrono::milliseconds(50));
        // The handler holds the timer, which would otherwise be destroyed on return and cancel its
        // wait. After cancel(), the accept it starts ends at the `cancelled_` check.
        timer->async_wait([self, timer](const boost::system::error_code&) { self->acceptNext(); });
        return;
      }
      if (self->stateHandler_) self->stateHandler_(State::failed, ec);
      return;
    }
    setCloseOnExec(socket.native_handle());
    if (self->connectionHandler_) self->connectionHandler_(std::move(socket));
    self->acceptNext();
  }));
}

void TcpListener::cancel() {
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    self->cancelled_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

}  // namespace ombrel::platform
