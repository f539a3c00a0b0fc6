#pragma once
// The server side of TLS on a TCP socket, driven through memory BIOs on the
// socket's run loop: a read takes whatever the socket holds (up to 256 KiB)
// in one call and decrypts every record in it, a write encrypts the whole
// batch and sends all its records in one call. Everything of one TlsSocket
// runs on one thread; at most one read and one write are under way at a time.
#include <openssl/ssl.h>

#include <boost/asio.hpp>

#include <cstdint>
#include <deque>
#include <utility>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ombrel::links {

// Owned by shared_ptr: what is under way keeps it alive.
class TlsSocket : public std::enable_shared_from_this<TlsSocket> {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  // Takes the socket; `context` gives the identity and settings.
  TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Completes the server handshake; `done` gets the error, if any.
  void asyncHandshake(Handler done);
  // Appends at least one byte of plaintext (every byte that is already
  // there) to `into`, then calls `done`; eof when the peer closed the TLS
  // stream or the connection.
  void asyncRead(std::vector<uint8_t>& into, Handler done);
  // Encrypts `bytes` at once and calls `done` once every record of it is
  // sent. Writes may overlap: their records go out in call order, and each
  // `done` is called in that order.
  void asyncWrite(std::span<const uint8_t> bytes, Handler done);

 private:
  void handshakeStep();
  void readStep();
  // Takes what OpenSSL wrote for the network and starts sending it.
  void drainOutput();
  void sendMore();
  // Calls the handlers of writes whose records are all sent (all of them,
  // with the error, after a failure).
  void completeWrites();
  void fail(const boost::system::error_code& ec);
  boost::system::error_code sslError(int code) const;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // network bytes for OpenSSL (owned by ssl_)
  BIO* out_ = nullptr;  // OpenSSL's bytes for the network (owned by ssl_)
  bool handshaking_ = false;
  Handler handshakeDone_;
  std::vector<uint8_t>* readInto_ = nullptr;
  Handler readDone_;
  bool receiving_ = false;
  std::vector<uint8_t> received_;
  std::vector<uint8_t> sending_;   // being sent
  std::vector<uint8_t> waiting_;   // to send after it
  bool sendBusy_ = false;
  // Writes waiting for their records to be sent: the count of bytes queued
  // for the network once each was encrypted.
  std::deque<std::pair<uint64_t, Handler>> writesDone_;
  uint64_t queued_ = 0, sent_ = 0;
  boost::system::error_code failed_;
};

}  // namespace ombrel::links
