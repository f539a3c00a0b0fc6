#include "service/links/link_relay.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "common/log.hpp"
#include "platform/freed_memory.hpp"
#include "platform/road_stamps.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_exit.hpp"
#include "service/links/bonjour.hpp"
#include "common/tls_server.hpp"
#include "platform/runtime.hpp"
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

// The loops of connections in their TLS handshake or before their token
// ("ombrel.link.tls"): a burst of handshakes never stands before the frames
// of a served headset, whose connection moves to a loop of the relay's
// peers once its token is taken.
platform::ThreadLoops& handshakeLoops() {
  static platform::ThreadLoops* loops = new platform::ThreadLoops(2, "ombrel.link.tls");
  return *loops;
}

// Gives the allocator's free memory back to the system once a peer that
// held a lot of it has gone; requests that come together make one trim.
void trimSoon() {
  static std::atomic<bool> queued{false};
  if (queued.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(platform::workers(), std::chrono::milliseconds(200));
  timer->async_wait([timer](const boost::system::error_code&) {
    queued = false;
    platform::giveBackFreedMemory();
  });
}

constexpr size_t kTrimAfter = 1048576;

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
            uint64_t id, std::string address, const LinkRelay::Options& options, std::vector<uint8_t> token,
            std::shared_ptr<std::atomic<size_t>> held, std::function<void()> onClose)
      : loop_(std::move(loop)),
        tls_(std::make_shared<TlsSocket>(std::move(socket), tls.native_handle())),
        relay_(std::move(relay)),
        id_(id),
        owner_(RelayPorts::newOwner()),
        address_(std::move(address)),
        token_(std::move(token)),
        destinations_(options.destinations),
        handOver_(options.handOver),
        timings_(options.timings),
        held_(std::move(held)),
        onClose_(std::move(onClose)),
        handshakeTimer_(loop_.executor()),
        authTimer_(loop_.executor()),
        replyTimer_(loop_.executor()),
        lastHeard_(Clock::now()) {}

  ~RelayPeer() {
    // What it still counted is no longer held by anyone.
    held_->fetch_sub(heldByThis_);
    // Connections that come and go before they are served leave the
    // allocator's arenas full of free memory; so does a peer that held much.
    if (mostHeld_ >= kTrimAfter || !framed_) trimSoon();
  }

  tcp::socket& socket() { return tls_->socket(); }

  // Runs `work` on the loop the peer is on (from any thread); work that was
  // posted to the handshake loop just before the peer moved follows it.
  void onLoop(std::function<void()> work) {
    std::lock_guard guard(loopLock_);
    asio::post(loop_.executor(), [self = shared_from_this(), moves = moves_, work = std::move(work)]() mutable {
      {
        std::lock_guard guard(self->loopLock_);
        if (moves != self->moves_) {
          asio::post(self->loop_.executor(), std::move(work));
          return;
        }
      }
      work();
    });
  }

  // From any thread: the relay's peers together have room again.
  void roomAgain() {
    onLoop([self = shared_from_this()] {
      self->waitingForRoom_ = false;
      if (self->closed_ || self->moving_) return;
      if (self->headsetPaused_ && self->mayReadHeadset()) {
        self->headsetPaused_ = false;
        self->readHeadset();
      }
      if (!self->closed_ && self->queuedBytes_ < relay::pauseAbove) self->resumePaused();
      self->flush();
    });
  }

  void start() {
    onLoop([self = shared_from_this()] { self->begin(); });
  }

  // From any thread.
  void closeSoon() {
    onLoop([self = shared_from_this()] { self->close(); });
  }

 private:
  void begin() {
    if (closed_) return;
    lastHeard_ = Clock::now();
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    handshakeTimer_.expires_after(seconds(timings_.handshake));
    handshakeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->authenticated_ || self->tlsReady_ || self->closed_) return;
      ombrel::log("relay handshake timed out");
      self->close();
    });
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    auto received = [weak] {
      if (auto self = weak.lock()) self->advance();
    };
    tls_->asyncHandshake([self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        ombrel::log("relay TLS connection failed: " + ec.message());
        self->close();
        return;
      }
      self->tlsReady_ = true;
      self->advance();
      self->handshakeTimer_.cancel();
      self->authTimer_.expires_after(seconds(self->timings_.authentication));
      self->authTimer_.async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->authenticated_ || self->closed_) return;
        ombrel::log("relay authentication timed out after TLS");
        self->close();
      });
      self->readHeadset();
    }, std::move(received));
  }

  // A step of a peer not yet served: it keeps its pending place ahead of
  // those that stalled.
  void advance() {
    if (closed_ || framed_) return;
    if (auto relay = relay_.lock()) relay->advanced(id_);
  }

  void readHeadset() {
    // Decrypted bytes go straight behind those not yet taken.
    tls_->asyncRead(buffer_, [self = shared_from_this(), before = buffer_.size()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (self->buffer_.size() > before) {
        self->lastHeard_ = Clock::now();
        roadStamp("relay.headset-in");
        if (!self->framed_ && self->authenticated_) self->advance();
      }
      self->consume();
      if (self->moving_ && !ec) {
        self->moveToServedLoop();
        return;
      }
      self->flush();
      if (ec) {
        // End of stream or a read error.
        self->close();
        return;
      }
      if (self->closed_) return;
      if (self->mayReadHeadset()) self->readHeadset();
      else self->headsetPaused_ = true;
    });
  }

  // Headset bytes are read on while the relay's peers together hold less
  // than the pause mark, or this peer sends nothing upstream that waits.
  bool mayReadHeadset() {
    if (upstreamBytes_ == 0 || held_->load() < relay::allPauseAbove) return true;
    waitForRoom();
    return false;
  }

  void waitForRoom() {
    if (waitingForRoom_) return;
    waitingForRoom_ = true;
    if (auto relay = relay_.lock()) relay->waitForRoom(shared_from_this());
  }

  // Counts bytes this peer holds toward the relay's total; false when the
  // total passed its bound and the peer was closed.
  bool hold(size_t bytes) {
    heldByThis_ += bytes;
    mostHeld_ = std::max(mostHeld_, heldByThis_);
    if (held_->fetch_add(bytes) + bytes > relay::allCloseAbove) {
      ombrel::log("relay: the headsets' connections hold more than " + std::to_string(relay::allCloseAbove >> 20) +
                  " MiB in all; closing the connection of one that adds to it");
      close();
      return false;
    }
    return true;
  }
  void release(size_t bytes) {
    heldByThis_ -= bytes;
    const size_t before = held_->fetch_sub(bytes);
    if (before >= relay::allPauseAbove && before - bytes < relay::allPauseAbove)
      if (auto relay = relay_.lock()) relay->roomAgain();
  }

  // The token was taken: the connection goes on on a loop of the relay's
  // peers once nothing of it is under way on the handshake loop.
  void moveToServedLoop() {
    if (closed_) return;
    if (tls_->busy()) {
      // What the handshake sent last is still going out.
      replyTimer_.expires_after(std::chrono::milliseconds(1));
      replyTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (Clock::now() - self->admittedAt_ > seconds(self->timings_.frame)) {
          self->close();
          return;
        }
        self->moveToServedLoop();
      });
      return;
    }
    auto served = platform::relayLoops().lease();
    if (auto ec = tls_->rebind(served.executor())) {
      close();
      return;
    }
    watchdog_.emplace(served.executor());
    frameTimer_.emplace(served.executor());
    std::lock_guard guard(loopLock_);
    loop_ = std::move(served);
    ++moves_;
    asio::post(loop_.executor(), [self = shared_from_this()] { self->servedHere(); });
  }

  void servedHere() {
    moving_ = false;
    if (closed_) return;
    sendRaw(relay::acknowledgement.size(), [](ByteBuffer& out) {
      out.insert(out.end(), relay::acknowledgement.begin(), relay::acknowledgement.end());
    });
    watchSilence();
    consume();
    flush();
    if (!closed_) readHeadset();
  }

  // A frame begun must be complete within the frame time. A headset that
  // sends nothing at all is left to the silence watchdog, and gives its
  // place up when all places are taken.
  void armFrameTimer() {
    frameArmed_ = true;
    frameTimer_->expires_after(seconds(timings_.frame));
    frameTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return;
      ombrel::log("relay: a frame from the headset unfinished after " + wholeSeconds(self->timings_.frame) +
                  " s; closing its connection");
      self->close();
    });
  }

  void consume() {
    if (pairing_ || closed_ || moving_) return;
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
      authenticated_ = true;
      admittedAt_ = Clock::now();
      handshakeTimer_.cancel();
      authTimer_.cancel();
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(opening.used));
      moving_ = true;  // the frames after the token are read on the served loop
      return;
    }
    size_t frames = 0;
    while (!closed_) {
      relay::Frame frame;
      size_t used = 0;
      auto read = relay::readFrame(received().subspan(at), relay::maxFramePayload, frame, used);
      if (read == relay::FrameRead::tooLarge) {
        close();
        return;
      }
      if (read == relay::FrameRead::needMore) break;
      if (!framed_ && !takePlace()) return;
      at += used;
      ++frames;
      handleFrame(frame);
    }
    writeGathered();
    if (closed_) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    // Between frames the silence watchdog alone watches the headset.
    if (buffer_.empty()) {
      if (frameArmed_) {
        frameArmed_ = false;
        frameTimer_->cancel();
      }
    } else if (frames > 0 || !frameArmed_) {
      armFrameTimer();
    }
  }

  std::span<const uint8_t> received() const { return {buffer_.data(), buffer_.size()}; }

  // Before its first frame is handled a token holder takes one of the
  // places of served headsets; with none free it is closed (false).
  bool takePlace() {
    auto relay = relay_.lock();
    if (!relay || !relay->claimPlace(id_)) {
      close();
      return false;
    }
    framed_ = true;
    tls_->widenReads();
    return true;
  }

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
        openChannel(frame.channel, destination->first, destination->second);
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

  void openChannel(uint32_t channel, uint8_t destination, uint16_t port) {
    auto upstream = std::make_shared<Upstream>(loop_.executor());
    channels_[channel] = upstream;
    if (handOver(destination, channel, upstream)) return;
    // Connects from 127.0.0.1: the destination tells relayed connections by
    // their port, which is bound and recorded before connecting, so the
    // destination knows it as relayed from the moment it accepts it.
    tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    boost::system::error_code bound;
    upstream->socket.open(tcp::v4(), bound);
    if (!bound) upstream->socket.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), bound);
    auto source = bound ? tcp::endpoint() : upstream->socket.local_endpoint(bound);
    if (bound || source.port() == 0) {
      drop(channel, true);  // sent with the rest of this read's answers
      return;
    }
    channelPorts_[channel] = source.port();
    RelayPorts::shared().insert(source.port(), owner_);
    std::weak_ptr<RelayPeer> weak = shared_from_this();
    upstream->socket.async_connect(to, [weak, upstream, channel](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->closed_ || upstream->cancelled || !self->maps(channel, upstream)) return;
      if (ec) {
        self->drop(channel, true);
        self->flush();
        return;
      }
      boost::system::error_code ignored;
      upstream->socket.set_option(tcp::no_delay(true), ignored);
      self->upstreamReady(channel, upstream);
    });
  }

  // A destination served in this process takes the channel as a local
  // stream socket pair, one end each: no loopback TCP connection and no
  // connecting. False when it has no such door now.
  bool handOver(uint8_t destination, uint32_t channel, const std::shared_ptr<Upstream>& upstream) {
    auto door = handOver_.find(destination);
    if (door == handOver_.end() || !door->second) return false;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return false;
    if (!door->second(ends[1], address_)) {
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    boost::system::error_code ec;
    // The socket object reads and writes the pair's end as it would a TCP
    // connection's; nothing TCP-only is asked of it.
    upstream->socket.assign(tcp::v4(), ends[0], ec);
    if (ec) {
      ::close(ends[0]);  // the destination sees its end close
      drop(channel, true);
      return true;
    }
    upstreamReady(channel, upstream);
    return true;
  }

  void upstreamReady(uint32_t channel, const std::shared_ptr<Upstream>& upstream) {
    boost::system::error_code ignored;
    upstream->socket.non_blocking(true, ignored);
    upstream->ready = true;
    send(relay::opened, channel, {});
    flush();
    readUpstream(channel, upstream);
    pumpUpstream(channel, upstream);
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
        if (n > 0) {
          taken += static_cast<size_t>(n);
          roadStamp("relay.upstream-out");
        }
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
    if (!hold(rest)) return;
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
      self->release(length);
      if (self->closed_) return;
      if (self->headsetPaused_ && self->mayReadHeadset()) {
        self->headsetPaused_ = false;
        self->readHeadset();
      }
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
    for (int turn = 0; !error && turn < kUpstreamTurns && !closed_ && mayReadUpstream(); ++turn) {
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
      if (!mayReadUpstream()) tls_->completeSent();
      if (closed_) return;
      if (mayReadUpstream()) {
        readUpstream(channel, upstream);
      } else {
        paused_[channel] = upstream;
        if (queuedBytes_ < relay::pauseAbove) waitForRoom();
      }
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
    roadStamp("relay.upstream-in");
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
    else hold(at - base);
    return static_cast<size_t>(n);
  }

  // Upstreams are read while this peer and the relay's peers together hold
  // less than their pause marks.
  bool mayReadUpstream() const { return queuedBytes_ < relay::pauseAbove && held_->load() < relay::allPauseAbove; }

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
    release(upstream->pendingBytes);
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
    if (!hold(size)) return;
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
      self->release(size);
      if (ec) {
        self->close();
        return;
      }
      if (!self->paused_.empty() && self->mayReadUpstream()) self->resumePaused();
      self->flush();
    });
    outbox_.clear();
    roadStamp("relay.headset-out");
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
    watchdog_->expires_after(seconds(timings_.silenceCheck));
    watchdog_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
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
    if (!authenticated_) {
      handshakeTimer_.cancel();
      authTimer_.cancel();
      replyTimer_.cancel();
    }
    if (watchdog_) watchdog_->cancel();
    if (frameTimer_) frameTimer_->cancel();
    for (auto& [channel, upstream] : channels_) upstream->cancel();
    channels_.clear();
    for (auto& [channel, port] : channelPorts_) RelayPorts::shared().remove(port);
    channelPorts_.clear();
    paused_.clear();
    gathered_.clear();
    // Its buffers go now, not with the last handler that holds the peer.
    ByteBuffer().swap(outbox_);
    ByteBuffer().swap(buffer_);
    tls_->close();
    if (onClose_) {
      auto onClose = std::move(onClose_);
      onClose_ = nullptr;
      onClose();
    }
  }

  // The handshake loop's until the token, then one of the served loops'.
  std::mutex loopLock_;
  platform::ThreadLoops::Lease loop_;
  int moves_ = 0;  // loopLock_
  std::shared_ptr<TlsSocket> tls_;
  std::weak_ptr<LinkRelay> relay_;
  uint64_t id_;
  uint64_t owner_;  // names this peer's channels in RelayPorts
  std::string address_;  // where the headset's connection came from
  std::vector<uint8_t> token_;
  std::map<uint8_t, uint16_t> destinations_;
  std::map<uint8_t, LinkRelay::HandOver> handOver_;
  RelayTimings timings_;
  std::shared_ptr<std::atomic<size_t>> held_;  // the relay's total
  size_t heldByThis_ = 0, mostHeld_ = 0;
  std::function<void()> onClose_;
  // On the handshake loop: until the token, and the move.
  asio::steady_timer handshakeTimer_, authTimer_, replyTimer_;
  // On the served loop.
  std::optional<asio::steady_timer> watchdog_, frameTimer_;
  Clock::time_point admittedAt_;
  bool moving_ = false;          // from the token until the served loop takes over
  bool framed_ = false;          // a frame completed after the token: served
  bool frameArmed_ = false;
  bool headsetPaused_ = false;   // not read until the relay's peers have room
  bool waitingForRoom_ = false;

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
  auto loop = handshakeLoops().lease();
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
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  const std::string source = relay::sourceOf(remote);
  const auto now = Clock::now();
  std::shared_ptr<RelayPeer> gives;
  std::shared_ptr<RelayPeer> peer;
  size_t pendingNow = 0;
  bool logGiveWay = false;
  {
    std::lock_guard guard(peersLock_);
    size_t served = 0;
    std::vector<uint64_t> all, own;
    std::vector<relay::Pending> allProgress, ownProgress;
    std::map<std::string_view, size_t> bySource;
    for (auto& [id, entry] : peers_) {
      if (entry.dropped) continue;
      if (entry.served) {
        ++served;
        continue;
      }
      ++bySource[entry.source];
      all.push_back(id);
      allProgress.push_back(entry.progress);
      if (entry.source == source) {
        own.push_back(id);
        ownProgress.push_back(entry.progress);
      }
    }
    for (size_t i = 0; i < all.size(); ++i) allProgress[i].ofSource = bySource[peers_.at(all[i]).source];
    if (served >= relay::maxPeers) {
      // Every place is held by a headset that presented the token and sent frames.
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // A newcomer always gets in: one of its own source's pending
    // connections gives way when the source has its share, else, when all
    // pending places are taken, the one that has advanced least.
    std::optional<uint64_t> victim;
    if (own.size() >= options_.startups.perSource) {
      victim = leastAdvanced(own, ownProgress, now);
    } else if (all.size() >= options_.startups.pending) {
      victim = leastAdvanced(all, allProgress, now);
      pendingNow = all.size();
      if (now - lastGiveWayLog_ > std::chrono::seconds(10)) {
        lastGiveWayLog_ = now;
        logGiveWay = true;
      }
    }
    if (victim) {
      auto& entry = peers_[*victim];
      entry.dropped = true;
      gives = entry.peer;
    }
    uint64_t id = nextPeer_++;
    std::weak_ptr<LinkRelay> weak = shared_from_this();
    peer = std::make_shared<RelayPeer>(std::move(loop), std::move(socket), tls_, weak, id, relay::addressOf(remote),
                                       options_, identity_.token, held_, [weak, id] {
                                         if (auto relay = weak.lock()) relay->removePeer(id);
                                       });
    const int descriptor = peer->socket().native_handle();
    peers_[id] = Entry{.peer = peer,
                       .source = source,
                       .progress = {waitingToBeRead(descriptor) ? relay::Progress::advancing : relay::Progress::silent, now},
                       .descriptor = descriptor};
    recount();
  }
  if (logGiveWay)
    ombrel::log("relay: " + std::to_string(pendingNow) +
                " connections are in their TLS handshake, before their token or before their first frame; the one "
                "that has advanced least gives its place to each new one");
  if (gives) gives->closeSoon();
  peer->start();
}

bool LinkRelay::waitingToBeRead(int descriptor) {
  int bytes = 0;
  return descriptor >= 0 && ::ioctl(descriptor, FIONREAD, &bytes) == 0 && bytes > 0;
}

std::optional<uint64_t> LinkRelay::leastAdvanced(const std::vector<uint64_t>& ids, std::vector<relay::Pending>& progress,
                                                 Clock::time_point now) {
  // A connection counts as silent only while nothing of it waits to be read
  // either: a handshake loop may not have come to a headset's first bytes.
  for (;;) {
    auto i = relay::leastAdvanced(progress);
    if (!i) return std::nullopt;
    auto& entry = peers_.at(ids[*i]);
    if (progress[*i].progress == relay::Progress::silent && entry.progress.progress == relay::Progress::silent &&
        waitingToBeRead(entry.descriptor)) {
      entry.progress = {relay::Progress::advancing, now};
      progress[*i].progress = relay::Progress::advancing;
      progress[*i].since = now;
      continue;
    }
    return ids[*i];
  }
}

void LinkRelay::advanced(uint64_t id) {
  std::lock_guard guard(peersLock_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.served) return;
  it->second.progress = {relay::Progress::advancing, Clock::now()};
}

bool LinkRelay::admit(uint64_t id) {
  std::lock_guard guard(peersLock_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.dropped) return false;
  it->second.authenticated = true;
  it->second.progress = {relay::Progress::advancing, Clock::now()};
  recount();
  return true;
}

bool LinkRelay::claimPlace(uint64_t id) {
  std::lock_guard guard(peersLock_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.dropped) return false;
  if (it->second.served) return true;
  size_t served = 0;
  for (auto& [other, entry] : peers_)
    if (entry.served && !entry.dropped) ++served;
  if (served >= relay::maxPeers) return false;
  it->second.served = true;
  recount();
  return true;
}

void LinkRelay::recount() {
  size_t authenticated = 0;
  for (auto& [id, entry] : peers_) authenticated += entry.authenticated && !entry.dropped;
  peerCount_ = peers_.size();
  authenticatedCount_ = authenticated;
}

void LinkRelay::removePeer(uint64_t id) {
  std::lock_guard guard(peersLock_);
  peers_.erase(id);
  recount();
}

void LinkRelay::waitForRoom(const std::shared_ptr<RelayPeer>& peer) {
  {
    std::lock_guard guard(waitingLock_);
    waiting_.push_back(peer);
  }
  // The total may have fallen meanwhile: then nobody else wakes it.
  if (held_->load() < relay::allPauseAbove) roomAgain();
}

void LinkRelay::roomAgain() {
  std::vector<std::weak_ptr<RelayPeer>> waiting;
  {
    std::lock_guard guard(waitingLock_);
    waiting.swap(waiting_);
  }
  for (auto& weak : waiting)
    if (auto peer = weak.lock()) peer->roomAgain();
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
