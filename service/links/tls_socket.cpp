#include "service/links/tls_socket.hpp"

#include <openssl/err.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

namespace ombrel::links {

namespace asio = boost::asio;

namespace {
// Bytes asked of the socket in one read.
constexpr size_t kReceiveSize = 256 * 1024;
// The largest plaintext of one TLS record.
constexpr size_t kRecordPlaintext = 16384;
// Bytes asked of the socket in one read during the handshake: a record.
constexpr size_t kHandshakeReceiveSize = kRecordPlaintext + 2048;

// The loops that send the records of large writes, one per two processors,
// between 2 and 4 (as many as the connections' own loops). Never destroyed:
// connections may still finish while the process exits.
platform::ThreadLoops& sendLoops() {
  static platform::ThreadLoops* loops =
      new platform::ThreadLoops(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u), "ombrel.link.send");
  return *loops;
}
}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::make_unique<asio::ip::tcp::socket>(std::move(socket))), sendLoop_(sendLoops().lease()), received_(kHandshakeReceiveSize) {
  ssl_ = SSL_new(context);
  BIO* bio = bioMethod() ? BIO_new(bioMethod()) : nullptr;
  if (!ssl_ || !bio) {
    if (bio) BIO_free(bio);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    failed_ = asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
  SSL_set_accept_state(ssl_);
}

// OpenSSL reads the socket's bytes where it stopped in received_ and writes
// records straight behind the bytes waiting to be sent: no copies through
// memory BIOs, no buffers cleared before they are filled.
BIO_METHOD* TlsSocket::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ombrel TLS socket");
    if (!m) return m;
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioControl);
    return m;
  }();
  return method;
}

int TlsSocket::bioRead(BIO* bio, char* out, size_t size, size_t* got) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *got = 0;
  size_t available = self->inEnd_ - self->inAt_;
  if (available == 0) {
    BIO_set_retry_read(bio);  // more comes from the socket
    return 0;
  }
  size_t n = std::min(size, available);
  std::memcpy(out, self->received_.data() + self->inAt_, n);
  self->inAt_ += n;
  *got = n;
  return 1;
}

int TlsSocket::bioWrite(BIO* bio, const char* in, size_t size, size_t* put) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const uint8_t*>(in);  // one block copy, not byte by byte
  {
    // One record at a time: the send loop may take what is waiting between records.
    std::lock_guard guard(self->waitingLock_);
    self->waiting_.insert(self->waiting_.end(), bytes, bytes + size);
  }
  self->queued_ += size;
  *put = size;
  return 1;
}

long TlsSocket::bioControl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // records are sent as they are taken
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->inEnd_ - self->inAt_);
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

asio::mutable_buffer TlsSocket::receiveSpace() {
  // A connection in its handshake or not yet served needs room for a
  // record; a served one takes whatever the socket holds.
  if (wide_ && received_.size() < kReceiveSize) received_.resize(kReceiveSize);
  // OpenSSL takes every byte before it asks for more; what it left is kept.
  if (inAt_ > 0) {
    std::memmove(received_.data(), received_.data() + inAt_, inEnd_ - inAt_);
    inEnd_ -= inAt_;
    inAt_ = 0;
  }
  return asio::buffer(received_.data() + inEnd_, received_.size() - inEnd_);
}

void TlsSocket::receivedBytes(size_t n) {
  inEnd_ += n;
}

bool TlsSocket::busy() {
  if (receiving_ || handshaking_ || sendsAway_ > 0 || !writesDone_.empty()) return true;
  std::lock_guard guard(waitingLock_);
  return sendBusy_ || !waiting_.empty();
}

boost::system::error_code TlsSocket::rebind(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto protocol = socket_->local_endpoint(ec).protocol();
  if (ec) return ec;
  // The same connection under a new descriptor: the old one leaves its
  // loop's poller as it closes, the new one joins the other loop's.
  const int fd = ::fcntl(socket_->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {errno, boost::system::system_category()};
  auto moved = std::make_unique<asio::ip::tcp::socket>(executor);
  moved->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  std::lock_guard guard(socketLock_);
  boost::system::error_code ignored;
  socket_->close(ignored);
  socket_ = std::move(moved);
  return {};
}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);
}

boost::system::error_code TlsSocket::sslError(int code) const {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long reason = ERR_get_error();
  ERR_clear_error();
  if (reason == 0) return asio::error::connection_reset;
  return boost::system::error_code(static_cast<int>(reason), asio::error::get_ssl_category());
}

void TlsSocket::fail(const boost::system::error_code& ec) {
  if (!failed_) failed_ = ec;
}

void TlsSocket::asyncHandshake(Handler done, std::function<void()> received) {
  handshakeDone_ = std::move(done);
  handshakeReceived_ = std::move(received);
  handshaking_ = true;
  if (failed_) {
    asio::post(socket_->get_executor(), [this, self = shared_from_this()] {
      auto done = std::move(handshakeDone_);
      handshakeDone_ = nullptr;
      done(failed_);
    });
    return;
  }
  handshakeStep();
}

void TlsSocket::handshakeStep() {
  int code = SSL_ERROR_NONE;
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  boost::system::error_code ec = code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ ? boost::system::error_code() : sslError(code);
  drainOutput();
  if (code == SSL_ERROR_WANT_READ && !failed_) {
    receiving_ = true;
    socket_->async_read_some(receiveSpace(), [this, self = shared_from_this()](const boost::system::error_code& error, size_t n) {
      receiving_ = false;
      if (n > 0) {
        receivedBytes(n);
        if (handshakeReceived_) handshakeReceived_();
      }
      if (error && n == 0) {
        fail(error);
        handshaking_ = false;
        handshakeReceived_ = nullptr;
        auto done = std::move(handshakeDone_);
        handshakeDone_ = nullptr;
        done(error);
        return;
      }
      handshakeStep();
    });
    return;
  }
  handshaking_ = false;
  handshakeReceived_ = nullptr;
  if (!ec && failed_) ec = failed_;
  if (ec) fail(ec);
  auto done = std::move(handshakeDone_);
  handshakeDone_ = nullptr;
  done(ec);
}

void TlsSocket::asyncRead(ByteBuffer& into, Handler done) {
  readInto_ = &into;
  readDone_ = std::move(done);
  readStep();
}

void TlsSocket::readStep() {
  auto& into = *readInto_;
  const size_t before = into.size();
  int code = SSL_ERROR_NONE;
  if (failed_) {
    code = SSL_ERROR_SSL;
  } else {
    for (;;) {
      // Each record is decrypted straight behind the bytes already there.
      const size_t at = into.size();
      into.resize(at + kRecordPlaintext, boost::container::default_init);
      size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, into.data() + at, kRecordPlaintext, &got) != 1) code = SSL_get_error(ssl_, 0);
      into.resize(at + (code == SSL_ERROR_NONE ? got : 0));
      if (code != SSL_ERROR_NONE) break;
    }
  }
  boost::system::error_code ec;
  if (code != SSL_ERROR_WANT_READ && !failed_) ec = sslError(code);
  // Reading may have answered the peer (a key update): that goes out too.
  drainOutput();
  if (into.size() > before || (code != SSL_ERROR_WANT_READ) || failed_) {
    if (into.size() == before && !ec) ec = failed_ ? failed_ : asio::error::eof;
    if (into.size() > before) ec.clear();  // the error shows on the next read
    else fail(ec);
    auto done = std::move(readDone_);
    readDone_ = nullptr;
    readInto_ = nullptr;
    done(ec);
    return;
  }
  receiving_ = true;
  socket_->async_read_some(receiveSpace(), [this, self = shared_from_this()](const boost::system::error_code& error, size_t n) {
    receiving_ = false;
    if (n > 0) receivedBytes(n);
    if (error && n == 0) fail(error);
    readStep();
  });
}

void TlsSocket::asyncWrite(std::span<const uint8_t> bytes, Handler done) {
  uint64_t end = 0;
  boost::system::error_code ec = failed_ ? failed_ : seal(bytes, end);
  if (ec) fail(ec);
  writesDone_.emplace_back(end, std::move(done));
  // A full record or more goes out from the send loop, so this loop goes on
  // reading while the socket sends; less (a keystroke's record) is sent here
  // at once, unless a send on that loop is under way.
  if (!failed_ && bytes.size() >= kRecordPlaintext) {
    ++sendsAway_;
    asio::post(sendLoop_.executor(), [this, self = shared_from_this()]() mutable {
      const bool rest = sendHere();
      asio::post(socket_->get_executor(), [this, self = std::move(self), rest] {
        --sendsAway_;
        if (rest) sendRest();
        sendMore();
        completeWrites();
      });
    });
    return;
  }
  sendMore();
  if (failed_ || sent_ >= end) asio::post(socket_->get_executor(), [this, self = shared_from_this()] { completeWrites(); });
}

bool TlsSocket::sendHere() {
  {
    std::lock_guard guard(waitingLock_);
    if (sendBusy_ || waiting_.empty()) return false;
    sendBusy_ = true;
    sending_.swap(waiting_);
    waiting_.clear();
  }
  size_t sent = 0;
  {
    std::lock_guard guard(socketLock_);
    while (!closed_ && sent < sending_.size()) {
      ssize_t n = ::send(socket_->native_handle(), sending_.data() + sent, sending_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // the socket is full, or broken: its own loop's send says which
    }
  }
  sent_ += sent;
  if (sent == sending_.size()) {
    sending_.clear();
    std::lock_guard guard(waitingLock_);
    sendBusy_ = false;
    return false;
  }
  sendFrom_ = sent;  // the rest goes when the socket takes it, from its loop
  return true;
}

void TlsSocket::close() {
  std::lock_guard guard(socketLock_);
  closed_ = true;
  boost::system::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
}

boost::system::error_code TlsSocket::seal(std::span<const uint8_t> bytes, uint64_t& end) {
  boost::system::error_code ec;
  if (ssl_ && !bytes.empty()) {
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) ec = sslError(SSL_get_error(ssl_, 0));
  }
  end = queued_;
  return ec;
}

void TlsSocket::completeWrites() {
  while (!writesDone_.empty() && (failed_ || writesDone_.front().first <= sent_)) {
    auto done = std::move(writesDone_.front().second);
    writesDone_.pop_front();
    done(failed_);
  }
}

void TlsSocket::drainOutput() { sendMore(); }

void TlsSocket::sendMore() {
  // A send loop turn under way takes what is waiting, or hands it back.
  if (failed_ || sendsAway_ > 0) return;
  {
    std::lock_guard guard(waitingLock_);
    if (sendBusy_ || waiting_.empty()) return;
    sendBusy_ = true;
    sending_.swap(waiting_);
    waiting_.clear();
  }
  sendFrom_ = 0;
  sendRest();
}

void TlsSocket::sendRest() {
  asio::async_write(*socket_, asio::buffer(sending_.data() + sendFrom_, sending_.size() - sendFrom_),
                    [this, self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      sent_ += sending_.size() - sendFrom_;
                      sending_.clear();
                      sendFrom_ = 0;
                      {
                        std::lock_guard guard(waitingLock_);
                        sendBusy_ = false;
                      }
                      if (error) fail(error);
                      sendMore();
                      completeWrites();
                    });
}

}  // namespace ombrel::links
