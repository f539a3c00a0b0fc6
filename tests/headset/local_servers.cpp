/*
 * Runs a loopback TCP server on its own threads that echoes, floods or leaves each connection
 * idle, according to its mode. The constructor starts listening, and every successful accept
 * creates a Session and arms the next accept. Sessions keep themselves alive through the shared
 * pointer in their pending handler, besides the server's own list. They report back through the
 * server's counters, while lock_ guards the lists of peers and sessions.
 */
#include "tests/headset/local_servers.hpp"

namespace ombrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LocalServer::Session : std::enable_shared_from_this<Session> {
  LocalServer* server;
  tcp::socket socket;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
  std::vector<uint8_t> chunk = std::vector<uint8_t>(16384, 'f');
  Session(LocalServer* s, tcp::socket sock) : server(s), socket(std::move(sock)) {}

  // Reads and writes alternate: the next read starts only after all n bytes are written, so buffer
  // is not overwritten while it is being sent.
  void echo() {
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      if (ec) {
        self->server->ended_++;
        return;
      }
      asio::async_write(self->socket, asio::buffer(self->buffer.data(), n), [self](const boost::system::error_code& ec, size_t n) {
        if (ec) return;
        self->server->written_ += n;
        self->echo();
      });
    });
  }

  // A write may take only part of the chunk, and the next starts again at its beginning, which is
  // harmless as all its bytes are equal. If the peer stops reading, the write stays pending and
  // written_ stops growing.
  void flood() {
    socket.async_write_some(asio::buffer(chunk), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      if (ec) {
        self->server->ended_++;
        return;
      }
      self->server->written_ += n;
      self->flood();
    });
  }

  void watchEnd() {
    // Stall mode: wait for the peer's close without reading its data.
    socket.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const boost::system::error_code&) {});
  }
};

LocalServer::LocalServer(Mode mode, std::function<void(const tcp::endpoint&)> onAccept, int sendBuffer, int threads)
    : mode_(mode), onAccept_(std::move(onAccept)), sendBuffer_(sendBuffer), acceptor_(context_) {
  // Port 0 lets the system choose a free port, which can be read back only after the bind.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Armed before the threads start, because run() returns at once when the context has no work.
  acceptNext();
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { context_.run(); });
}

LocalServer::~LocalServer() {
  asio::post(context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard guard(lock_);
    for (auto& session : sessions_) session->socket.close(ignored);
  });
  // stop() makes each run() return after its current handler, and the joins keep the members in
  // place until then.
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

std::vector<tcp::endpoint> LocalServer::peers() const {
  std::lock_guard guard(lock_);
  return peers_;
}

void LocalServer::acceptNext() {
  // Each socket gets its own strand, so one session's handlers do not overlap even with several
  // threads.
  acceptor_.async_accept(asio::make_strand(context_), [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (sendBuffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(sendBuffer_), ignored);
    auto remote = socket.remote_endpoint(ignored);
    // Runs inside the accept handler, so a slow callback delays both this session and the next
    // accept.
    if (onAccept_) onAccept_(remote);
    auto session = std::make_shared<Session>(this, std::move(socket));
    {
      std::lock_guard guard(lock_);
      peers_.push_back(remote);
      sessions_.push_back(session);
    }
    accepted_++;
    switch (mode_) {
      case Mode::echo: session->echo(); break;
      case Mode::flood: session->flood(); break;
      case Mode::stall: session->watchEnd(); break;
    }
    acceptNext();
  });
}

}  // namespace ombrel::testing
