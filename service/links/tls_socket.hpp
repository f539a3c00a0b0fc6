#pragma once
// The server side of TLS on a TCP socket, driven through a BIO over the
// socket's buffers on the socket's run loop: a read takes whatever the socket
// holds (up to 256 KiB) in one call and decrypts every record in it, a write
// encrypts the whole batch and sends all its records in one call. The socket,
// the handlers and all use of the TLS state run on the socket's loop; the
// records of a large batch are sent from a loop of their own
// ("ombrel.link.send"), so a busy connection goes on reading and decrypting
// while the network takes what it sent, and what the socket does not take at
// once is sent from the socket's loop. Records go out in the order their
// plaintext was given.
#include <openssl/ssl.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/thread_loops.hpp"
#include "service/links/byte_buffer.hpp"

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

  boost::asio::ip::tcp::socket& socket() { return *socket_; }
  // Shuts down and closes the socket (never while the send loop sends on it).
  void close();

  // Completes the server handshake; `done` gets the error, if any.
  // `received`, if given, is called each time bytes of the handshake arrive.
  void asyncHandshake(Handler done, std::function<void()> received = {});
  // From now on a read takes whatever the socket holds (up to 256 KiB);
  // until then a record at a time, so that connections not yet served hold
  // little memory.
  void widenReads() { wide_ = true; }
  // Appends at least one byte of plaintext (every byte that is already
  // there) to `into`, then calls `done`; eof when the peer closed the TLS
  // stream or the connection.
  void asyncRead(ByteBuffer& into, Handler done);
  // Encrypts `bytes` before it returns (the caller may reuse them at once)
  // and calls `done` once every record of it is sent. Writes may overlap:
  // their records go out in call order, and each `done` is called in that
  // order.
  void asyncWrite(std::span<const uint8_t> bytes, Handler done);
  // Calls now the handlers of writes whose records are all sent, rather than
  // on the loop's next turn (on the socket's loop, from a handler).
  void completeSent() { completeWrites(); }

  // True while a read, a handshake step or a write is under way.
  bool busy();
  // Moves the connection to another loop: from then on the socket, the
  // handlers and all use of the TLS state belong to that loop. Only while
  // nothing is under way (not busy). The error, if any.
  boost::system::error_code rebind(const boost::asio::any_io_executor& executor);

 private:
  void handshakeStep();
  void readStep();
  // Encrypts `bytes`; `end` is where its records end in the output. The
  // error, if any.
  boost::system::error_code seal(std::span<const uint8_t> bytes, uint64_t& end);
  // Starts sending what OpenSSL wrote for the network.
  void drainOutput();
  // Where the next socket read goes, and its count of bytes.
  boost::asio::mutable_buffer receiveSpace();
  void receivedBytes(size_t n);
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, size_t size, size_t* got);
  static int bioWrite(BIO* bio, const char* in, size_t size, size_t* put);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  void sendMore();
  // On the send loop: sends what is waiting, unless a send is under way;
  // true when the socket did not take it all, and the rest of `sending_`
  // (from `sendFrom_`) is left to `sendRest` on the socket's loop.
  bool sendHere();
  void sendRest();
  // Calls the handlers of writes whose records are all sent (all of them,
  // with the error, after a failure).
  void completeWrites();
  void fail(const boost::system::error_code& ec);
  boost::system::error_code sslError(int code) const;

  std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
  platform::ThreadLoops::Lease sendLoop_;
  // Held around every use of waiting_ and sendBusy_ (the send loop takes
  // what is waiting); ssl_ and everything else without a note is only used
  // on the socket's loop.
  std::mutex waitingLock_;
  SSL* ssl_ = nullptr;
  size_t inAt_ = 0, inEnd_ = 0;  // received_ bytes OpenSSL has not taken
  bool handshaking_ = false;
  bool wide_ = false;
  Handler handshakeDone_;
  std::function<void()> handshakeReceived_;
  ByteBuffer* readInto_ = nullptr;
  Handler readDone_;
  bool receiving_ = false;
  std::vector<uint8_t> received_;
  // Held while the send loop sends on the socket, and around closing it.
  std::mutex socketLock_;
  bool closed_ = false;  // socketLock_
  // Owned by whichever loop set sendBusy_.
  std::vector<uint8_t> sending_;   // being sent
  size_t sendFrom_ = 0;            // bytes of it already sent
  std::vector<uint8_t> waiting_;   // to send after it (waitingLock_)
  bool sendBusy_ = false;          // waitingLock_
  size_t sendsAway_ = 0;           // send loop turns asked for and not yet back
  // Writes waiting for their records to be sent: the count of bytes queued
  // for the network once each was encrypted.
  std::deque<std::pair<uint64_t, Handler>> writesDone_;
  uint64_t queued_ = 0;
  std::atomic<uint64_t> sent_{0};
  boost::system::error_code failed_;
};

}  // namespace ombrel::links
