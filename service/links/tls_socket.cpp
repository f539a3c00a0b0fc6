#include "service/links/tls_socket.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

namespace ombrel::links {

namespace asio = boost::asio;

namespace {
// Bytes asked of the socket in one read.
constexpr size_t kReceiveSize = 256 * 1024;
// The largest plaintext of one TLS record.
constexpr size_t kRecordPlaintext = 16384;
}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), received_(kReceiveSize) {
  ssl_ = SSL_new(context);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !in_ || !out_) {
    if (in_) BIO_free(in_);
    if (out_) BIO_free(out_);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    failed_ = asio::error::no_memory;
    return;
  }
  // An empty BIO asks for more rather than meaning the end.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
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

void TlsSocket::asyncHandshake(Handler done) {
  handshakeDone_ = std::move(done);
  handshaking_ = true;
  if (failed_) {
    asio::post(socket_.get_executor(), [this, self = shared_from_this()] {
      auto done = std::move(handshakeDone_);
      handshakeDone_ = nullptr;
      done(failed_);
    });
    return;
  }
  handshakeStep();
}

void TlsSocket::handshakeStep() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  boost::system::error_code ec = code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_READ ? boost::system::error_code() : sslError(code);
  drainOutput();
  if (code == SSL_ERROR_WANT_READ && !failed_) {
    receiving_ = true;
    socket_.async_read_some(asio::buffer(received_.data(), received_.size()), [this, self = shared_from_this()](const boost::system::error_code& error, size_t n) {
      receiving_ = false;
      if (n > 0) BIO_write(in_, received_.data(), static_cast<int>(n));
      if (error && n == 0) {
        fail(error);
        handshaking_ = false;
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
  if (!ec && failed_) ec = failed_;
  if (ec) fail(ec);
  auto done = std::move(handshakeDone_);
  handshakeDone_ = nullptr;
  done(ec);
}

void TlsSocket::asyncRead(std::vector<uint8_t>& into, Handler done) {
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
    uint8_t plain[kRecordPlaintext];
    for (;;) {
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_, plain, sizeof plain, &got) == 1) {
        into.insert(into.end(), plain, plain + got);
        continue;
      }
      code = SSL_get_error(ssl_, 0);
      break;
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
  socket_.async_read_some(asio::buffer(received_.data(), received_.size()), [this, self = shared_from_this()](const boost::system::error_code& error, size_t n) {
    receiving_ = false;
    if (n > 0) BIO_write(in_, received_.data(), static_cast<int>(n));
    if (error && n == 0) fail(error);
    readStep();
  });
}

void TlsSocket::asyncWrite(std::span<const uint8_t> bytes, Handler done) {
  if (!failed_ && !bytes.empty()) {
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) fail(sslError(SSL_get_error(ssl_, 0)));
  }
  drainOutput();
  writesDone_.emplace_back(queued_, std::move(done));
  if (failed_ || sent_ >= queued_) {
    asio::post(socket_.get_executor(), [this, self = shared_from_this()] { completeWrites(); });
  }
}

void TlsSocket::completeWrites() {
  while (!writesDone_.empty() && (failed_ || writesDone_.front().first <= sent_)) {
    auto done = std::move(writesDone_.front().second);
    writesDone_.pop_front();
    done(failed_);
  }
}

void TlsSocket::drainOutput() {
  if (!ssl_) return;
  size_t pending = BIO_ctrl_pending(out_);
  if (pending > 0) {
    size_t at = waiting_.size();
    waiting_.resize(at + pending);
    int n = BIO_read(out_, waiting_.data() + at, static_cast<int>(pending));
    waiting_.resize(at + static_cast<size_t>(n > 0 ? n : 0));
    queued_ += static_cast<uint64_t>(n > 0 ? n : 0);
  }
  sendMore();
}

void TlsSocket::sendMore() {
  if (sendBusy_ || waiting_.empty() || failed_) return;
  sending_.swap(waiting_);
  waiting_.clear();
  sendBusy_ = true;
  asio::async_write(socket_, asio::buffer(sending_), [this, self = shared_from_this()](const boost::system::error_code& error, size_t) {
    sendBusy_ = false;
    sent_ += sending_.size();
    sending_.clear();
    if (error) fail(error);
    sendMore();
    completeWrites();
  });
}

}  // namespace ombrel::links
