#include "service/links/link_relay.hpp"

#include <cstring>
#include <deque>

#include "common/log.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_exit.hpp"
#include "service/links/bonjour.hpp"
#include "service/links/relay_ports.hpp"

namespace ombrel::links {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string wholeSeconds(double value) {
  auto rounded = static_cast<long long>(value);
  if (static_cast<double>(rounded) == value) return std::to_string(rounded);
  return std::to_string(value);
}

}  // namespace

// A channel's plain TCP connection from 127.0.0.1 to its destination port.
// It lives on its peer's queue; the peer drives it.
struct Upstream {
  explicit Upstream(const platform::SerialQueue& queue) : socket(queue) {}
  tcp::socket socket;
  bool ready = false;
  bool cancelled = false;
  bool writing = false;
  std::deque<std::vector<uint8_t>> writes;  // headset bytes not yet accepted
  size_t pendingBytes = 0;
  std::array<uint8_t, relay::upstreamReadSize> readBuffer{};

  void cancel() {
    if (cancelled) return;
    cancelled = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// One accepted headset connection. Everything of a peer runs on its own
// serial queue: the TLS stream, its upstream connections, timers and fields.
class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  RelayPeer(platform::SerialQueue queue, ssl::context& tls, std::weak_ptr<LinkRelay> relay, const LinkRelay::Options& options,
            std::vector<uint8_t> token, std::function<void()> onClose)
      : queue_(queue),
        stream_(tcp::socket(queue), tls),
        relay_(std::move(relay)),
        token_(std::move(token)),
        destinations_(options.destinations),
        timings_(options.timings),
        onClose_(std::move(onClose)),
        handshakeTimer_(queue),
        authTimer_(queue),
        watchdog_(queue),
        replyTimer_(queue),
        lastHeard_(Clock::now()) {}

  tcp::socket& socket() { return stream_.next_layer(); }

  void start() {
    asio::dispatch(queue_, [self = shared_from_this()] { self->begin(); });
  }

  void closeSoon() {
    asio::post(queue_, [self = shared_from_this()] { self->close(); });
  }

 private:
  void begin() {
    lastHeard_ = Clock::now();
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    handshakeTimer_.expires_after(seconds(timings_.handshake));
    handshakeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_ || self->authenticated_) return;
      ombrel::log("relay handshake timed out");
      self->close();
    });
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        ombrel::log("relay TLS connection failed: " + ec.message());
        self->close();
        return;
      }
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
    stream_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
      if (self->closed_) return;
      if (n > 0) {
        self->buffer_.insert(self->buffer_.end(), self->readBuffer_.begin(), self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
        self->lastHeard_ = Clock::now();
      }
      self->consume();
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
      if (buffer_.size() >= 4 && std::memcmp(buffer_.data(), pairingMagic.data(), 4) == 0) {
        if (buffer_.size() < 6) return;
        size_t length = size_t(buffer_[4]) | (size_t(buffer_[5]) << 8);
        if (length == 0 || length > pairingBodyLimit) {
          close();
          return;
        }
        if (buffer_.size() < 6 + length) return;
        pairing_ = true;
        std::vector<uint8_t> body(buffer_.begin() + 6, buffer_.begin() + 6 + static_cast<std::ptrdiff_t>(length));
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
        return;
      }
      if (buffer_.size() < token_.size()) return;
      uint8_t difference = 0;
      for (size_t i = 0; i < token_.size(); ++i) difference |= static_cast<uint8_t>(buffer_[i] ^ token_[i]);
      if (difference != 0) {
        close();
        return;
      }
      at = token_.size();
      authenticated_ = true;
      handshakeTimer_.cancel();
      authTimer_.cancel();
      sendRaw({relay::acknowledgement.begin(), relay::acknowledgement.end()});
      watchSilence();
    }
    while (!closed_ && buffer_.size() - at >= 9) {
      const uint8_t* header = buffer_.data() + at;
      uint8_t type = header[0];
      uint32_t channel = readU32(header + 1);
      uint32_t length = readU32(header + 5);
      if (length > relay::maxFramePayload) {
        close();
        return;
      }
      if (buffer_.size() - at < 9 + size_t(length)) break;
      const uint8_t* payload = header + 9;
      at += 9 + length;
      handleFrame(type, channel, payload, length);
    }
    if (closed_) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void handleFrame(uint8_t type, uint32_t channel, const uint8_t* payload, uint32_t length) {
    switch (type) {
      case relay::open: {
        if (length != 1 || channel == 0 || channels_.count(channel) || channels_.size() >= relay::maxChannels) {
          close();
          return;
        }
        auto destination = destinations_.find(payload[0]);
        if (destination == destinations_.end()) {
          close();
          return;
        }
        openChannel(channel, destination->second);
        return;
      }
      case relay::data: {
        auto it = channels_.find(channel);
        if (it == channels_.end()) return;  // never opened or already closed
        upstreamBytes_ += length;
        if (upstreamBytes_ > relay::closeAbove) {
          close();
          return;
        }
        writeUpstream(channel, it->second, std::vector<uint8_t>(payload, payload + length));
        return;
      }
      case relay::close:
        drop(channel, false);
        return;
      case relay::ping:
        send(relay::pong, 0, nullptr, 0);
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
    auto upstream = std::make_shared<Upstream>(queue_);
    channels_[channel] = upstream;
    // Connects from 127.0.0.1: the destination tells relayed connections by it.
    tcp::endpoint destination(asio::ip::address_v4::loopback(), port);
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    upstream->socket.async_connect(destination, [weak, upstream, channel](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->closed_ || upstream->cancelled || !self->maps(channel, upstream)) return;
      if (ec) {
        self->drop(channel, true);
        return;
      }
      boost::system::error_code ignored;
      upstream->socket.set_option(tcp::no_delay(true), ignored);
      upstream->ready = true;
      auto local = upstream->socket.local_endpoint(ignored);
      if (!ignored && local.port() != 0) {
        self->channelPorts_[channel] = local.port();
        RelayPorts::shared().insert(local.port());
      }
      // Recorded before "opened", so the first bytes after it come from a
      // connection the destination already knows as relayed.
      self->send(relay::opened, channel, nullptr, 0);
      self->readUpstream(channel, upstream);
      self->pumpUpstream(channel, upstream);
    });
  }

  void writeUpstream(uint32_t channel, const std::shared_ptr<Upstream>& upstream, std::vector<uint8_t> bytes) {
    upstream->pendingBytes += bytes.size();
    upstream->writes.push_back(std::move(bytes));
    pumpUpstream(channel, upstream);
  }

  void pumpUpstream(uint32_t channel, const std::shared_ptr<Upstream>& upstream) {
    if (!upstream->ready || upstream->writing || upstream->cancelled || upstream->writes.empty()) return;
    upstream->writing = true;
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    asio::async_write(upstream->socket, asio::buffer(upstream->writes.front()),
                      [weak, upstream, channel](const boost::system::error_code& ec, size_t) {
                        upstream->writing = false;
                        auto self = weak.lock();
                        if (!self || self->closed_ || upstream->cancelled) return;
                        size_t length = upstream->writes.front().size();
                        upstream->writes.pop_front();
                        upstream->pendingBytes -= length;
                        self->upstreamBytes_ -= length;
                        if (ec) {
                          if (self->maps(channel, upstream)) self->drop(channel, true);
                          return;
                        }
                        self->pumpUpstream(channel, upstream);
                      });
  }

  void readUpstream(uint32_t channel, std::shared_ptr<Upstream> upstream) {
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    upstream->socket.async_read_some(asio::buffer(upstream->readBuffer), [weak, upstream, channel](const boost::system::error_code& ec, size_t n) {
      auto self = weak.lock();
      if (!self || self->closed_ || upstream->cancelled || !self->maps(channel, upstream)) return;
      if (n > 0) self->send(relay::data, channel, upstream->readBuffer.data(), static_cast<uint32_t>(n));
      if (self->closed_ || !self->maps(channel, upstream)) return;
      if (ec) {
        // End of stream or a read error.
        self->drop(channel, true);
      } else if (self->queuedBytes_ < relay::pauseAbove) {
        self->readUpstream(channel, upstream);
      } else {
        self->paused_[channel] = upstream;
      }
    });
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
    if (notify) send(relay::close, channel, nullptr, 0);
  }

  void send(uint8_t type, uint32_t channel, const uint8_t* payload, uint32_t length) {
    std::vector<uint8_t> frame;
    frame.reserve(9 + length);
    frame.push_back(type);
    appendU32(frame, channel);
    appendU32(frame, length);
    if (length) frame.insert(frame.end(), payload, payload + length);
    sendRaw(std::move(frame));
  }

  void sendRaw(std::vector<uint8_t> bytes) {
    if (closed_) return;
    queuedBytes_ += bytes.size();
    if (queuedBytes_ > relay::closeAbove) {
      close();
      return;
    }
    pending_.push_back(std::move(bytes));
    if (!writing_) writeNext();
  }

  // Writes everything queued so far as one piece (several frames coalesce
  // into fewer TLS records and system calls).
  void writeNext() {
    if (pending_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    writeBatch_.clear();
    if (pending_.size() == 1) {
      writeBatch_.swap(pending_.front());
      pending_.pop_front();
    } else {
      while (!pending_.empty() && writeBatch_.size() < 65536) {
        writeBatch_.insert(writeBatch_.end(), pending_.front().begin(), pending_.front().end());
        pending_.pop_front();
      }
    }
    asio::async_write(stream_, asio::buffer(writeBatch_), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (self->closed_) return;
      self->queuedBytes_ -= self->writeBatch_.size();
      if (ec) {
        self->close();
        return;
      }
      if (!self->paused_.empty() && self->queuedBytes_ < relay::pauseAbove) self->resumePaused();
      self->writeNext();
    });
  }

  void sendPairingReply(PairingAnswer answer) {
    auto reply = std::make_shared<std::vector<uint8_t>>(std::move(answer.reply));
    auto write = [self = shared_from_this(), reply] {
      if (self->closed_) return;
      asio::async_write(self->stream_, asio::buffer(*reply), [self, reply](const boost::system::error_code&, size_t) {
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
    pending_.clear();
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    if (onClose_) {
      auto onClose = std::move(onClose_);
      onClose_ = nullptr;
      onClose();
    }
  }

  platform::SerialQueue queue_;
  ssl::stream<tcp::socket> stream_;
  std::weak_ptr<LinkRelay> relay_;
  std::vector<uint8_t> token_;
  std::map<uint8_t, uint16_t> destinations_;
  RelayTimings timings_;
  std::function<void()> onClose_;
  asio::steady_timer handshakeTimer_, authTimer_, watchdog_, replyTimer_;

  std::array<uint8_t, relay::headsetReadSize> readBuffer_{};
  std::vector<uint8_t> buffer_;
  bool authenticated_ = false;
  bool pairing_ = false;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<Upstream>> channels_;
  std::map<uint32_t, uint16_t> channelPorts_;
  std::map<uint32_t, std::shared_ptr<Upstream>> paused_;
  size_t queuedBytes_ = 0;
  size_t upstreamBytes_ = 0;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> writeBatch_;
  bool writing_ = false;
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
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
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
  auto peerQueue = platform::makeQueue("ombrel.link.peer");
  uint64_t id = nextPeer_++;
  std::weak_ptr<LinkRelay> weak = shared_from_this();
  auto peer = std::make_shared<RelayPeer>(peerQueue, tls_, weak, options_, identity_.token, [weak, id] {
    if (auto relay = weak.lock()) asio::post(relay->queue_, [relay, id] { relay->removePeer(id); });
  });
  acceptor_.async_accept(peer->socket(), asio::bind_executor(queue_, [self = shared_from_this(), peer, id](const boost::system::error_code& ec) {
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
    if (self->peers_.size() >= relay::maxPeers) {
      boost::system::error_code ignored;
      peer->socket().close(ignored);
    } else {
      platform::setCloseOnExec(peer->socket().native_handle());
      self->peers_[id] = peer;
      self->peerCount_ = self->peers_.size();
      peer->start();
    }
    self->acceptNext();
  }));
}

void LinkRelay::removePeer(uint64_t id) {
  peers_.erase(id);
  peerCount_ = peers_.size();
}

void LinkRelay::stop() {
  asio::post(queue_, [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->bonjour_.reset();
    for (auto& [id, peer] : self->peers_) peer->closeSoon();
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
