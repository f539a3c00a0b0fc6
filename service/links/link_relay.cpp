#include "service/links/link_relay.hpp"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "common/log.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_exit.hpp"
#include "service/links/bonjour.hpp"
#include "common/tls_server.hpp"
#include "platform/thread_loops.hpp"
#include "service/links/relay_ports.hpp"
#include "service/links/relay_wire.hpp"
#include "service/links/tls_socket.hpp"

namespace ombrel::links {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

std::string wholeSeconds(double value) {
  auto rounded = static_cast<long long>(value);
  if (static_cast<double>(rounded) == value) return std::to_string(rounded);
  return std::to_string(value);
}

using Executor = platform::ThreadLoops::Executor;

}  // namespace

// A channel's plain TCP connection from 127.0.0.1 to its destination port.
// It lives on its peer's loop; the peer drives it.
struct Upstream {
  explicit Upstream(const Executor& executor) : socket(executor) {}
  tcp::socket socket;
  bool ready = false;
  bool cancelled = false;
  bool writing = false;
  std::deque<std::vector<uint8_t>> writes;  // headset bytes not yet accepted
  size_t writingCount = 0;                  // entries of `writes` in the write under way
  size_t pendingBytes = 0;
  bool drained = false;  // the last read found the socket empty

  void cancel() {
    if (cancelled) return;
    cancelled = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// One accepted headset connection. Everything of a peer runs on the one thread
// of its loop: the TLS stream, its upstream connections, timers and fields.
class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  RelayPeer(platform::ThreadLoops::Lease loop, tcp::socket socket, ssl::context& tls, std::weak_ptr<LinkRelay> relay,
            uint64_t id, const LinkRelay::Options& options, std::vector<uint8_t> token, std::function<void()> onClose)
      : loop_(std::move(loop)),
        tls_(std::make_shared<TlsSocket>(std::move(socket), tls.native_handle())),
        relay_(std::move(relay)),
        id_(id),
        token_(std::move(token)),
        destinations_(options.destinations),
        timings_(options.timings),
        onClose_(std::move(onClose)),
        handshakeTimer_(loop_.executor()),
        authTimer_(loop_.executor()),
        watchdog_(loop_.executor()),
        replyTimer_(loop_.executor()),
        lastHeard_(Clock::now()) {}

  tcp::socket& socket() { return tls_->socket(); }

  void start() {
    asio::post(loop_.executor(), [self = shared_from_this()] { self->begin(); });
  }

  void closeSoon() {
    asio::post(loop_.executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void begin() {
    if (closed_) return;
    lastHeard_ = Clock::now();
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    handshakeTimer_.expires_after(seconds(timings_.handshake));
    handshakeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_ || self->tlsReady_ || self->authenticated_) return;
      ombrel::log("relay handshake timed out");
      self->close();
    });
    tls_->asyncHandshake([self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        ombrel::log("relay TLS connection failed: " + ec.message());
        self->close();
        return;
      }
      self->tlsReady_ = true;
      self->handshakeTimer_.cancel();
      self->authTimer_.expires_after(seconds(self->timings_.authentication));
      self->authTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->closed_ || self->authenticated_) return;
        ombrel::log("relay authentication timed out after TLS");
        self->close();
      });
      self->readHeadset();
    });
  }

  void readHeadset() {
    // Decrypted bytes go straight behind those not yet taken.
    tls_->asyncRead(buffer_, [self = shared_from_this(), before = buffer_.size()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (self->buffer_.size() > before) self->lastHeard_ = Clock::now();
      self->consume();
      self->flush();
      if (ec) {
        // End of stream or a read error.
        self->close();
        return;
      }
      if (!self->closed_) self->readHeadset();
    });
  }

  void consume() {
    if (pairing_ || closed_) return;
    size_t at = 0;
    if (!authenticated_) {
      auto opening = relay::readOpening(received(), token_, pairingBodyLimit);
      switch (opening.kind) {
        case relay::Opening::needMore:
          return;
        case relay::Opening::refused:
          close();
          return;
        case relay::Opening::pairing:
          startPairing(std::vector<uint8_t>(opening.body.begin(), opening.body.end()));
          return;
        case relay::Opening::token:
          break;
      }
      // Only a token holder takes one of the peer places.
      auto relay = relay_.lock();
      if (!relay || !relay->admit(id_)) {
        close();
        return;
      }
      at = opening.used;
      authenticated_ = true;
      handshakeTimer_.cancel();
      authTimer_.cancel();
      sendRaw(relay::acknowledgement.size(), [](ByteBuffer& out) {
        out.insert(out.end(), relay::acknowledgement.begin(), relay::acknowledgement.end());
      });
      watchSilence();
    }
    while (!closed_) {
      relay::Frame frame;
      size_t used = 0;
      auto read = relay::readFrame(received().subspan(at), relay::maxFramePayload, frame, used);
      if (read == relay::FrameRead::tooLarge) {
        close();
        return;
      }
      if (read == relay::FrameRead::needMore) break;
      at += used;
      handleFrame(frame);
    }
    writeGathered();
    if (closed_) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::span<const uint8_t> received() const { return {buffer_.data(), buffer_.size()}; }

  void startPairing(std::vector<uint8_t> body) {
    pairing_ = true;
    boost::system::error_code ec;
    std::optional<tcp::endpoint> local;
    auto endpoint = socket().local_endpoint(ec);
    if (!ec) local = endpoint;
    std::optional<PairingAnswer> answer;
    if (auto relay = relay_.lock()) answer = relay->pairFor(body, local);
    if (!answer) {
      close();
      return;
    }
    buffer_.clear();
    sendPairingReply(std::move(*answer));
  }

  void handleFrame(const relay::Frame& frame) {
    switch (frame.type) {
      case relay::open: {
        if (frame.payload.size() != 1 || frame.channel == 0 || channels_.count(frame.channel) ||
            channels_.size() >= relay::maxChannels) {
          close();
          return;
        }
        auto destination = destinations_.find(frame.payload[0]);
        if (destination == destinations_.end()) {
          close();
          return;
        }
        openChannel(frame.channel, destination->second);
        return;
      }
      case relay::data: {
        auto it = channels_.find(frame.channel);
        if (it == channels_.end()) return;  // never opened or already closed
        // Written with the channel's other frames of this read, in one call.
        gathered_.push_back({frame.channel, it->second, frame.payload});
        return;
      }
      case relay::close:
        writeGathered();
        drop(frame.channel, false);
        return;
      case relay::ping:
        send(relay::pong, 0, {});
        return;
      default:
        close();
        return;
    }
  }

  bool maps(uint32_t channel, const std::shared_ptr<Upstream>& upstream) const {
    auto it = channels_.find(channel);
    return it != channels_.end() && it->second == upstream;
  }

  void openChannel(uint32_t channel, uint16_t port) {
    auto upstream = std::make_shared<Upstream>(loop_.executor());
    channels_[channel] = upstream;
    // Connects from 127.0.0.1: the destination tells relayed connections by
    // their port, which is bound and recorded before connecting, so the
    // destination knows it as relayed from the moment it accepts it.
    tcp::endpoint destination(asio::ip::address_v4::loopback(), port);
    boost::system::error_code bound;
    upstream->socket.open(tcp::v4(), bound);
    if (!bound) upstream->socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), bound);
    auto source = bound ? tcp::endpoint() : upstream->socket.local_endpoint(bound);
    if (bound || source.port() == 0) {
      drop(channel, true);  // sent with the rest of this read's answers
      return;
    }
    channelPorts_[channel] = source.port();
    RelayPorts::shared().insert(source.port());
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    upstream->socket.async_connect(destination, [weak, upstream, channel](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->closed_ || upstream->cancelled || !self->maps(channel, upstream)) return;
      if (ec) {
        self->drop(channel, true);
        self->flush();
        return;
      }
      boost::system::error_code ignored;
      upstream->socket.set_option(tcp::no_delay(true), ignored);
      upstream->socket.non_blocking(true, ignored);
      upstream->ready = true;
      self->send(relay::opened, channel, {});
      self->flush();
      self->readUpstream(channel, upstream);
      self->pumpUpstream(channel, upstream);
    });
  }

  // Writes the data frames gathered from the bytes just decrypted: each
  // channel's payloads in order, in one gathered write per channel.
  void writeGathered() {
    auto gathered = std::move(gathered_);
    gathered_.clear();
    std::vector<std::span<const uint8_t>> pieces;
    for (size_t first = 0; first < gathered.size() && !closed_; ++first) {
      auto& head = gathered[first];
      if (!head.upstream) continue;  // written with an earlier frame of its channel
      pieces.clear();
      for (size_t i = first; i < gathered.size(); ++i) {
        if (gathered[i].upstream != head.upstream) continue;
        pieces.push_back(gathered[i].bytes);
        if (i != first) gathered[i].upstream = nullptr;
      }
      if (maps(head.channel, head.upstream)) writeUpstream(head.channel, head.upstream, pieces);
    }
  }

  void writeUpstream(uint32_t channel, const std::shared_ptr<Upstream>& upstream, std::span<const std::span<const uint8_t>> pieces) {
    // Nothing queued ahead: the socket takes what it can at once, straight
    // from the decrypted frames; only the rest is copied and waits.
    size_t taken = 0;
    if (upstream->ready && !upstream->writing && !upstream->cancelled && upstream->writes.empty()) {
      for (size_t from = 0; from < pieces.size();) {
        iovec vectors[kMostPieces];
        const size_t count = std::min(pieces.size() - from, kMostPieces);
        size_t wanted = 0;
        for (size_t i = 0; i < count; ++i) {
          vectors[i] = {const_cast<uint8_t*>(pieces[from + i].data()), pieces[from + i].size()};
          wanted += pieces[from + i].size();
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        ssize_t n;
        do n = ::sendmsg(upstream->socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          drop(channel, true);
          return;
        }
        if (n > 0) taken += static_cast<size_t>(n);
        if (n < 0 || static_cast<size_t>(n) < wanted) break;
        from += count;
      }
    }
    size_t rest = 0;
    for (auto piece : pieces) rest += piece.size();
    rest -= taken;
    if (rest == 0) return;
    upstreamBytes_ += rest;
    if (upstreamBytes_ > relay::closeAbove) {
      close();
      return;
    }
    upstream->pendingBytes += rest;
    for (auto piece : pieces) {
      const size_t skip = std::min(taken, piece.size());
      taken -= skip;
      if (skip < piece.size()) upstream->writes.emplace_back(piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end());
    }
    pumpUpstream(channel, upstream);
  }

  // Writes every queued piece of a channel in one gathered write.
  void pumpUpstream(uint32_t channel, const std::shared_ptr<Upstream>& upstream) {
    if (!upstream->ready || upstream->writing || upstream->cancelled || upstream->writes.empty()) return;
    upstream->writing = true;
    upstream->writingCount = std::min<size_t>(upstream->writes.size(), 64);
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(upstream->writingCount);
    for (size_t i = 0; i < upstream->writingCount; ++i) pieces.push_back(asio::buffer(upstream->writes[i]));
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    asio::async_write(upstream->socket, pieces, [weak, upstream, channel](const boost::system::error_code& ec, size_t) {
      upstream->writing = false;
      auto self = weak.lock();
      if (!self || self->closed_ || upstream->cancelled) return;
      size_t length = 0;
      for (size_t i = 0; i < upstream->writingCount; ++i) {
        length += upstream->writes.front().size();
        upstream->writes.pop_front();
      }
      upstream->writingCount = 0;
      upstream->pendingBytes -= length;
      self->upstreamBytes_ -= length;
      if (ec) {
        if (self->maps(channel, upstream)) self->drop(channel, true);
        self->flush();
        return;
      }
      self->pumpUpstream(channel, upstream);
    });
  }

  // Reads what the channel's socket holds, waiting for it only once a read
  // found it empty: the loop hears of bytes when they arrive, not of bytes
  // left behind by an earlier turn (after a pause, or on connecting).
  void readUpstream(uint32_t channel, std::shared_ptr<Upstream> upstream) {
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    auto take = [weak, upstream, channel](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->takeUpstream(channel, upstream, ec);
    };
    if (upstream->drained) upstream->socket.async_wait(tcp::socket::wait_read, std::move(take));
    else asio::post(loop_.executor(), [take = std::move(take)] { take({}); });
  }

  void takeUpstream(uint32_t channel, const std::shared_ptr<Upstream>& upstream, boost::system::error_code error) {
    if (closed_ || upstream->cancelled || !maps(channel, upstream)) return;
    upstream->drained = false;
    // Full reads: take what else is already there without waiting, so the
    // write toward the headset carries full TLS records.
    for (int turn = 0; !error && turn < kUpstreamTurns && !closed_ && queuedBytes_ < relay::pauseAbove; ++turn) {
      if (readFrames(channel, *upstream, error) < kUpstreamRead) {
        upstream->drained = !error;  // a short read took all there was
        break;
      }
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
      upstream->drained = true;
    }
    if (closed_ || !maps(channel, upstream)) return;
    if (error) {
      // End of stream or a read error.
      drop(channel, true);
    } else {
      // Before reading pauses, writes the send loop has already sent count
      // off at once instead of on the loop's next turn.
      if (queuedBytes_ >= relay::pauseAbove) tls_->completeSent();
      if (closed_) return;
      if (queuedBytes_ < relay::pauseAbove) readUpstream(channel, upstream);
      else paused_[channel] = upstream;
    }
    flush();
  }

  // Reads a channel's bytes straight into data frames at the end of the
  // outbox (each payload slot behind room for its header); the bytes read.
  size_t readFrames(uint32_t channel, Upstream& upstream, boost::system::error_code& error) {
    constexpr size_t slot = relay::frameHeaderSize + relay::maxFramePayload;
    const size_t base = outbox_.size();
    outbox_.resize(base + kUpstreamSlots * slot, boost::container::default_init);
    iovec pieces[kUpstreamSlots];
    for (size_t i = 0; i < kUpstreamSlots; ++i)
      pieces[i] = {outbox_.data() + base + i * slot + relay::frameHeaderSize, relay::maxFramePayload};
    ssize_t n;
    do n = ::readv(upstream.socket.native_handle(), pieces, static_cast<int>(kUpstreamSlots));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      outbox_.resize(base);
      error = n == 0 ? boost::system::error_code(asio::error::eof)
                     : boost::system::error_code(errno, boost::asio::error::get_system_category());
      return 0;
    }
    // Full slots first, then at most one partial one: the frames lie end to end.
    size_t at = base, left = static_cast<size_t>(n);
    while (left > 0) {
      const size_t piece = std::min<size_t>(left, relay::maxFramePayload);
      relay::writeFrameHeader(outbox_.data() + at, relay::data, channel, static_cast<uint32_t>(piece));
      at += relay::frameHeaderSize + piece;
      left -= piece;
    }
    outbox_.resize(at);
    queuedBytes_ += at - base;
    if (queuedBytes_ > relay::closeAbove) close();
    return static_cast<size_t>(n);
  }

  void resumePaused() {
    auto paused = std::move(paused_);
    paused_.clear();
    for (auto& [channel, upstream] : paused)
      if (maps(channel, upstream)) readUpstream(channel, upstream);
  }

  void drop(uint32_t channel, bool notify) {
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    auto upstream = it->second;
    upstream->cancel();
    upstreamBytes_ -= upstream->pendingBytes;  // never to be accepted now
    upstream->pendingBytes = 0;
    channels_.erase(it);
    if (auto port = channelPorts_.find(channel); port != channelPorts_.end()) {
      RelayPorts::shared().remove(port->second);
      channelPorts_.erase(port);
    }
    paused_.erase(channel);
    if (notify) send(relay::close, channel, {});
  }

  void send(uint8_t type, uint32_t channel, std::span<const uint8_t> payload) {
    sendRaw(relay::frameHeaderSize + payload.size(),
            [&](ByteBuffer& out) { relay::appendFrame(out, type, channel, payload); });
  }

  // Queues bytes toward the headset; `flush` encrypts and sends them.
  template <typename Append>
  void sendRaw(size_t size, Append&& append) {
    if (closed_) return;
    queuedBytes_ += size;
    if (queuedBytes_ > relay::closeAbove) {
      close();
      return;
    }
    append(outbox_);
  }

  // Encrypts what is queued behind the records still being sent, so that
  // encryption goes on while the socket sends; less than a full record
  // waits for the send under way and goes with what comes meanwhile.
  void flush() {
    if (closed_ || outbox_.empty()) return;
    if (writesInFlight_ > 0 && outbox_.size() < kFullRecord) return;
    const size_t size = outbox_.size();
    ++writesInFlight_;
    tls_->asyncWrite(std::span<const uint8_t>(outbox_.data(), outbox_.size()), [self = shared_from_this(), size](const boost::system::error_code& ec) {
      --self->writesInFlight_;
      if (self->closed_) return;
      self->queuedBytes_ -= size;
      if (ec) {
        self->close();
        return;
      }
      if (!self->paused_.empty() && self->queuedBytes_ < relay::pauseAbove) self->resumePaused();
      self->flush();
    });
    outbox_.clear();
  }

  void sendPairingReply(PairingAnswer answer) {
    auto reply = std::make_shared<std::vector<uint8_t>>(std::move(answer.reply));
    auto write = [self = shared_from_this(), reply] {
      if (self->closed_) return;
      self->tls_->asyncWrite(*reply, [self, reply](const boost::system::error_code&) {
        if (self->closed_) return;
        // The reply is the connection's final message.
        boost::system::error_code ignored;
        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->close();
      });
    };
    if (answer.delay <= 0) {
      write();
      return;
    }
    replyTimer_.expires_after(seconds(answer.delay));
    replyTimer_.async_wait([write](const boost::system::error_code& ec) {
      if (!ec) write();
    });
  }

  void watchSilence() {
    watchdog_.expires_after(seconds(timings_.silenceCheck));
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      if (Clock::now() > self->lastHeard_ + seconds(self->timings_.silence)) {
        ombrel::log("relay: nothing from the headset for " + wholeSeconds(self->timings_.silence) + " s; closing its connection");
        self->close();
        return;
      }
      self->watchSilence();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    handshakeTimer_.cancel();
    authTimer_.cancel();
    watchdog_.cancel();
    replyTimer_.cancel();
    for (auto& [channel, upstream] : channels_) upstream->cancel();
    channels_.clear();
    for (auto& [channel, port] : channelPorts_) RelayPorts::shared().remove(port);
    channelPorts_.clear();
    paused_.clear();
    gathered_.clear();
    outbox_.clear();
    tls_->close();
    if (onClose_) {
      auto onClose = std::move(onClose_);
      onClose_ = nullptr;
      onClose();
    }
  }

  platform::ThreadLoops::Lease loop_;
  std::shared_ptr<TlsSocket> tls_;
  std::weak_ptr<LinkRelay> relay_;
  uint64_t id_;
  std::vector<uint8_t> token_;
  std::map<uint8_t, uint16_t> destinations_;
  RelayTimings timings_;
  std::function<void()> onClose_;
  asio::steady_timer handshakeTimer_, authTimer_, watchdog_, replyTimer_;

  ByteBuffer buffer_;
  bool tlsReady_ = false;
  bool authenticated_ = false;
  bool pairing_ = false;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<Upstream>> channels_;
  std::map<uint32_t, uint16_t> channelPorts_;
  std::map<uint32_t, std::shared_ptr<Upstream>> paused_;
  size_t queuedBytes_ = 0;  // queued in `outbox_` or being written
  size_t upstreamBytes_ = 0;
  ByteBuffer outbox_;
  // Data frames of the bytes being read, to be written upstream.
  struct Gathered {
    uint32_t channel;
    std::shared_ptr<Upstream> upstream;
    std::span<const uint8_t> bytes;
  };
  std::vector<Gathered> gathered_;
  static constexpr size_t kMostPieces = 64;  // pieces of one gathered write
  size_t writesInFlight_ = 0;
  static constexpr size_t kFullRecord = 16384;
  // An upstream read fills up to this many frames' payloads; up to this many
  // full reads follow one another before the loop turns.
  static constexpr size_t kUpstreamSlots = relay::upstreamReadSize / relay::maxFramePayload;
  static constexpr size_t kUpstreamRead = kUpstreamSlots * relay::maxFramePayload;
  static constexpr int kUpstreamTurns = 4;
  Clock::time_point lastHeard_;
};

LinkRelay::LinkRelay(Options options)
    : options_(std::move(options)),
      identity_(LinkIdentity::load(options_.directory)),
      window_(PairingWindow::inDirectory(options_.directory)),
      queue_(platform::makeQueue("ombrel.link")),
      tls_(ssl::context::tls_server),
      acceptor_(queue_) {
  SSL_CTX* context = tls_.native_handle();
  if (auto refused = configureTlsServer(context); !refused.empty()) throw LinkFailure("Could not set up TLS: " + refused);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  identity_.useIn(context);
}

LinkRelay::~LinkRelay() = default;

std::shared_ptr<LinkRelay> LinkRelay::create(const Options& options) {
  return std::shared_ptr<LinkRelay>(new LinkRelay(options));
}

std::shared_ptr<LinkRelay> LinkRelay::create(uint16_t port, std::map<uint8_t, uint16_t> destinations,
                                             const std::filesystem::path& directory, bool loopbackOnly) {
  Options options;
  options.port = port;
  options.destinations = std::move(destinations);
  options.directory = directory;
  options.loopbackOnly = loopbackOnly;
  return create(options);
}

void LinkRelay::start() {
  asio::post(queue_, [self = shared_from_this()] { self->listen(); });
}

void LinkRelay::listen() {
  if (stopped_ || acceptor_.is_open()) return;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (options_.loopbackOnly) {
    endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
  } else {
    // Every interface, IPv6 and IPv4 alike; IPv4 alone where IPv6 is off.
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), options_.port);
      ec.clear();
      acceptor_.open(endpoint.protocol(), ec);
    }
  }
  if (!ec) platform::setCloseOnExec(acceptor_.native_handle());
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    listenerFailed(ec.message());
    return;
  }
  uint16_t port = acceptor_.local_endpoint(ec).port();
  boundPort_ = port;
  if (options_.loopbackOnly) {
    ombrel::log("display relay listening on 127.0.0.1:" + std::to_string(port) + " (USB, through adb reverse)");
  } else {
    ombrel::log("secure connection relay listening on " + std::to_string(port) + " (LAN / hotspots / Bluetooth / ADB)");
    if (options_.advertise) {
      std::string name = localizedHostName();
      if (name.empty()) name = "Ombrel Desktop";
      bonjour_ = std::make_unique<BonjourAdvertiser>(name, "_ombrel._tcp", port,
                                                     BonjourAdvertiser::TxtRecord{{"fp", identity_.fingerprint}, {"v", "1"}});
    }
  }
  acceptNext();
}

void LinkRelay::listenerFailed(const std::string& error) {
  if (options_.onListenerFailed) {
    options_.onListenerFailed(error);
    return;
  }
  ombrel::log("fatal: secure relay failed: " + error);
  platform::exitProcess(1);
}

void LinkRelay::acceptNext() {
  auto loop = platform::relayLoops().lease();
  auto executor = loop.executor();
  acceptor_.async_accept(executor, asio::bind_executor(queue_, [self = shared_from_this(), loop = std::make_shared<platform::ThreadLoops::Lease>(std::move(loop))](
                                                                   const boost::system::error_code& ec, tcp::socket socket) mutable {
    if (self->stopped_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Passing shortage: try again shortly.
        auto timer = std::make_shared<asio::steady_timer>(self->queue_, std::chrono::milliseconds(50));
        timer->async_wait([self, timer](const boost::system::error_code&) {
          if (!self->stopped_) self->acceptNext();
        });
        return;
      }
      self->listenerFailed(ec.message());
      return;
    }
    platform::setCloseOnExec(socket.native_handle());
    self->accepted(std::move(*loop), std::move(socket));
    self->acceptNext();
  }));
}

void LinkRelay::accepted(platform::ThreadLoops::Lease loop, tcp::socket socket) {
  std::shared_ptr<RelayPeer> dropped;
  std::shared_ptr<RelayPeer> peer;
  {
    std::lock_guard guard(peersLock_);
    size_t authenticated = 0, waiting = 0;
    for (auto& [id, entry] : peers_) {
      if (entry.authenticated) ++authenticated;
      else if (!entry.dropped) ++waiting;
    }
    if (authenticated >= relay::maxPeers) {
      // Every place is taken by a headset that presented the token.
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (waiting >= relay::maxUnauthenticated) {
      for (auto& [id, entry] : peers_) {
        if (entry.authenticated || entry.dropped) continue;
        entry.dropped = true;
        dropped = entry.peer;
        break;
      }
    }
    uint64_t id = nextPeer_++;
    std::weak_ptr<LinkRelay> weak = shared_from_this();
    peer = std::make_shared<RelayPeer>(std::move(loop), std::move(socket), tls_, weak, id, options_, identity_.token, [weak, id] {
      if (auto relay = weak.lock()) relay->removePeer(id);
    });
    peers_[id] = Entry{peer};
    peerCount_ = peers_.size();
  }
  if (dropped) dropped->closeSoon();
  peer->start();
}

bool LinkRelay::admit(uint64_t id) {
  std::lock_guard guard(peersLock_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.dropped) return false;
  size_t authenticated = 0;
  for (auto& [other, entry] : peers_)
    if (entry.authenticated) ++authenticated;
  if (authenticated >= relay::maxPeers) return false;
  it->second.authenticated = true;
  authenticatedCount_ = authenticated + 1;
  return true;
}

void LinkRelay::removePeer(uint64_t id) {
  std::lock_guard guard(peersLock_);
  peers_.erase(id);
  peerCount_ = peers_.size();
  size_t authenticated = 0;
  for (auto& [other, entry] : peers_)
    if (entry.authenticated) ++authenticated;
  authenticatedCount_ = authenticated;
}

void LinkRelay::stop() {
  asio::post(queue_, [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->bonjour_.reset();
    std::vector<std::shared_ptr<RelayPeer>> peers;
    {
      std::lock_guard guard(self->peersLock_);
      for (auto& [id, entry] : self->peers_) peers.push_back(entry.peer);
    }
    for (auto& peer : peers) peer->closeSoon();
  });
}

std::optional<PairingAnswer> LinkRelay::pair(std::span<const uint8_t> body, std::optional<tcp::endpoint> local,
                                             const PairingWindow& window, const LinkIdentity& identity, uint16_t port) {
  return pairHeadset(body, local, window, identity, port);
}

std::optional<PairingAnswer> LinkRelay::pairFor(std::span<const uint8_t> body, std::optional<tcp::endpoint> local) {
  if (options_.loopbackOnly) return std::nullopt;  // no pairing on the display relay
  std::lock_guard guard(pairingLock_);
  uint16_t port = boundPort_.load() ? boundPort_.load() : options_.port;
  return pair(body, local, window_, identity_, port);
}

}  // namespace ombrel::links
