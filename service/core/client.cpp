#include "client.hpp"

#include <poll.h>

#include <chrono>

#include "common/log.hpp"
#include "platform/freed_memory.hpp"

namespace ombrel::service {

std::atomic<bool> Client::displayWithoutRelay{false};

namespace {

// What a frame waiting to be handled costs beyond its bytes (the frame and
// the queue's own bookkeeping).
constexpr int64_t kQueuedFrameOverhead = 64;
// Frames handled in one turn of the client's queue.
constexpr int kFramesPerTurn = 64;

int64_t queuedSize(const Frame& frame) {
  return kFrameHeaderSize + static_cast<int64_t>(frame.body.size()) + kQueuedFrameOverhead;
}

std::mutex hooksLock;
Client::Handler& handlerHook() {
  static auto* h = new Client::Handler();
  return *h;
}
Client::Cleanup& speechCleanupHook() {
  static auto* h = new Client::Cleanup();
  return *h;
}
Client::Unregister& unregisterHook() {
  static auto* h = new Client::Unregister();
  return *h;
}

template <class T>
T readHook(T& hook) {
  std::lock_guard guard(hooksLock);
  return hook;
}

}  // namespace

void Client::setHandler(Handler handler) {
  std::lock_guard guard(hooksLock);
  handlerHook() = std::move(handler);
}

void Client::setSpeechCleanup(Cleanup cleanup) {
  std::lock_guard guard(hooksLock);
  speechCleanupHook() = std::move(cleanup);
}

void Client::setUnregister(Unregister unregister) {
  std::lock_guard guard(hooksLock);
  unregisterHook() = std::move(unregister);
}

Client::Client(std::shared_ptr<platform::TcpConnection> connection, std::shared_ptr<SpeechServiceState> speech,
               TerminalEndpoint terminalEndpoint, std::filesystem::path linkDirectory, uint16_t displayPort,
               std::function<void()> onClose)
    : connection_(std::move(connection)),
      speech_(std::move(speech)),
      terminalEndpoint_(std::move(terminalEndpoint)),
      linkDirectory_(std::move(linkDirectory)),
      displayPort_(displayPort),
      onClose_(std::move(onClose)),
      queue_(connection_->queue()),
      // Frames are handled on the connection's own queue: a handler that waits
      // suspends and lets reading go on, and no frame crosses threads.
      processQueue_(connection_->queue()),
      frames_(processQueue_),
      helloTimer_(queue_),
      hangupTimer_(queue_),
      name_(connection_->remoteName()) {}

void Client::start() {
  log(name_ + ": connected");
  std::weak_ptr<Client> weak = weak_from_this();
  connection_->setStateHandler([weak](platform::TcpConnection::State state, const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    if (state == platform::TcpConnection::State::failed) {
      log(self->name_ + ": failed: " + ec.message());
      self->close();
    } else if (state == platform::TcpConnection::State::cancelled) {
      self->close();
    }
  });
  connection_->start();
  asio::post(queue_, [self = shared_from_this()] {
    self->arm(self->helloTimer_, kHelloTimeLimit, "hello");
    std::weak_ptr<Client> weak = self;
    self->frameLimit_ = std::make_unique<FrameTimeLimit>(self->queue_, kFrameTimeLimit, [weak] {
      auto client = weak.lock();
      if (!client || client->isClosed()) return;
      log(client->name_ + ": no complete frame within " + std::to_string(kFrameTimeLimit.count()) + " s");
      client->close();
    });
    self->readNext();
  });
  asio::co_spawn(processQueue_, [self = shared_from_this()]() { return self->process(); }, asio::detached);
}

void Client::readNext() {
  if (reading_ || isClosed()) return;
  if (receiveBacklog_ >= kMaxReceiveBacklog || pendingSendBytes() >= kReadPauseSendBacklog) {
    readPaused_ = true;
    frameLimit_->pause();
    watchHangup();
    return;
  }
  readPaused_ = false;
  frameLimit_->resume();
  reading_ = true;
  std::weak_ptr<Client> weak = weak_from_this();
  connection_->receive(1, kReadChunk, [weak](std::vector<uint8_t> data, bool complete, const boost::system::error_code& ec) {
    if (auto self = weak.lock()) {
      self->reading_ = false;
      self->onRead(std::move(data), complete, ec);
    }
  });
}

void Client::watchHangup() {
  if (watchingHangup_) return;
  watchingHangup_ = true;
  hangupTimer_.expires_after(kHangupCheck);
  std::weak_ptr<Client> weak = weak_from_this();
  hangupTimer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watchingHangup_ = false;
    if (ec || !self->readPaused_ || self->isClosed()) return;
    if (self->closeIfHungUp()) return;
    self->watchHangup();
  });
}

bool Client::closeIfHungUp() {
  // The kernel reports the peer's end of stream (or a reset) before the bytes
  // ahead of it are read. A peer that is gone is closed now rather than after
  // its backlog: nothing it sent could be answered any more.
  pollfd peer{connection_->nativeHandle(), POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) <= 0 || !(peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  log(name_ + ": disconnected");
  close();
  return true;
}

void Client::arm(asio::steady_timer& timer, std::chrono::seconds limit, std::string what) {
  timer.expires_after(limit);
  std::weak_ptr<Client> weak = weak_from_this();
  timer.async_wait([weak, limit, what = std::move(what)](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->isClosed()) return;
    log(self->name_ + ": no " + what + " within " + std::to_string(limit.count()) + " s");
    self->close();
  });
}

void Client::onRead(std::vector<uint8_t> data, bool complete, const boost::system::error_code& ec) {
  const bool full = data.size() == kReadChunk;
  if (!data.empty()) {
    reader_.append(data);
    bool completed = false;
    try {
      while (auto frame = reader_.next()) {
        completed = true;
        if (!saidHello_ && frame->kind == rawValue(Kind::hello)) {
          saidHello_ = true;
          helloTimer_.cancel();
        }
        receiveBacklog_ += queuedSize(*frame);
        largestReceiveBacklog_ = std::max(largestReceiveBacklog_, receiveBacklog_);
        frames_.push(std::move(*frame));
      }
    } catch (const WireError& error) {
      log(name_ + ": " + error.description());
      close();
      return;
    }
    // The reader keeps only the bytes of a frame not yet complete.
    frameLimit_->afterRead(completed, !reader_.buffer.empty());
  }
  if (!complete && !ec) {
    // A full read may leave more behind: of a peer that has hung up, that is
    // not read.
    if (full && closeIfHungUp()) return;
    readNext();
    return;
  }
  log(name_ + ": disconnected");
  close();
}

asio::awaitable<void> Client::process() {
  auto self = shared_from_this();
  // Frames already queued are taken without a turn of the queue each, a
  // batch at a time; reads and other clients go between batches.
  int batch = 0;
  for (;;) {
    auto frame = frames_.tryPop();
    if (!frame && !frames_.ended()) frame = co_await frames_.pop();
    if (!frame) break;
    if (++batch == kFramesPerTurn) {
      batch = 0;
      co_await asio::post(processQueue_, asio::use_awaitable);
    }
    int64_t size = queuedSize(*frame);
    if (auto handler = readHook(handlerHook())) {
      try {
        co_await handler(self, std::move(*frame));
      } catch (const std::exception& error) {
        log(name_ + ": " + error.what());
      }
    }
    receiveBacklog_ -= size;
    if (readPaused_) readNext();
  }
  // The stream has ended: cancel everything this client started.
  if (auto cleanup = readHook(speechCleanupHook())) co_await cleanup(self);
  {
    std::lock_guard guard(aiLock);
    for (auto& [id, signal] : aiTasks) signal->emit(asio::cancellation_type::all);
    aiTasks.clear();
  }
  if (displayUsed) display()->close();
  if (keyboardUsed) display::KeyboardCapture::shared()->disconnected(this);
  if (ghostShortcutUsed) {
    std::shared_ptr<display::KeyboardCapture> capture;
    {
      std::lock_guard guard(display::KeyboardCapture::stateLock());
      capture = display::KeyboardCapture::state().capture.lock();
    }
    if (capture) capture->disconnected(this);
  }
  int64_t largest;
  {
    std::lock_guard guard(sendLock_);
    largest = std::max(largestSendBacklog_, largestReceiveBacklog_);
  }
  // A flood leaves freed memory in the allocator's arenas: give it back once
  // the terminal service has handled what it was given.
  terminalService()->close([trim = largest >= kTrimAfterBacklog] {
    if (trim) asio::post(platform::workers(), [] { platform::giveBackFreedMemory(); });
  });
}

bool Client::isClosed() const {
  std::lock_guard guard(sendLock_);
  return didClose_;
}

int64_t Client::pendingSendBytes() const {
  std::lock_guard guard(sendLock_);
  return pendingSendBytes_;
}

void Client::send(Kind kind, uint32_t id, std::span<const uint8_t> body) {
  std::lock_guard guard(sendLock_);
  if (didClose_) return;
  if (body.size() > kMaxFrameBody ||
      pendingSendBytes_ + static_cast<int64_t>(kFrameHeaderSize + body.size()) > kMaxSendBacklog) {
    connection_->cancel();
    return;
  }
  enqueue(kind, id, body);
}

void Client::enqueue(Kind kind, uint32_t id, std::span<const uint8_t> body) {
  ++sendSequence_;
  Bytes bytes = encodeFrame(kind, id, sendSequence_, body);
  int64_t length = static_cast<int64_t>(bytes.size());
  pendingSendBytes_ += length;
  largestSendBacklog_ = std::max(largestSendBacklog_, pendingSendBytes_);
  std::weak_ptr<Client> weak = weak_from_this();
  connection_->send(std::move(bytes), [weak, length](const boost::system::error_code&) {
    // Runs on queue_; reading resumes from a post, outside the send.
    if (auto self = weak.lock()) {
      {
        std::lock_guard guard(self->sendLock_);
        self->pendingSendBytes_ -= length;
      }
      if (self->readPaused_) asio::post(self->queue_, [self] { self->readNext(); });
    }
  });
}

asio::awaitable<bool> Client::sendPaced(Kind kind, uint32_t id, Bytes body, int64_t backlog) {
  using clock = std::chrono::steady_clock;
  auto lastProgress = clock::now();
  int64_t previous = std::numeric_limits<int64_t>::max();
  auto state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    bool closed;
    int64_t pending;
    {
      std::lock_guard guard(sendLock_);
      closed = didClose_;
      pending = pendingSendBytes_;
    }
    if (closed || state.cancelled() != asio::cancellation_type::none) co_return false;
    if (pending < backlog) {
      send(kind, id, body);
      co_return !isClosed();
    }
    if (pending < previous) lastProgress = clock::now();
    previous = pending;
    if (clock::now() - lastProgress > std::chrono::seconds(60)) {
      log(name_ + ": nothing drained for 60 s; giving up on the transfer");
      co_return false;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Client::sendDisplayVideo(uint32_t id, std::span<const uint8_t> body) {
  std::lock_guard guard(sendLock_);
  if (didClose_ || pendingSendBytes_ >= kDisplayVideoBacklog || body.size() > kMaxFrameBody) return false;
  enqueue(Kind::displayVideo, id, body);
  return true;
}

void Client::sendError(const std::string& message, uint32_t id) {
  log(name_ + ": error: " + message);
  send(Kind::error, id, jsonBody({{"message", message}}));
}

void Client::close() {
  {
    std::lock_guard guard(sendLock_);
    if (didClose_) return;
    didClose_ = true;
  }
  auto self = shared_from_this();
  if (auto unregister = readHook(unregisterHook())) unregister(self);
  {
    std::shared_ptr<display::KeyboardCapture> capture;
    {
      std::lock_guard guard(display::KeyboardCapture::stateLock());
      capture = display::KeyboardCapture::state().capture.lock();
    }
    if (capture) capture->disconnected(this);
  }
  frames_.finish();
  {
    // Terminal requests not yet handled are dropped with those still in the
    // frame stream (the dispatcher drops them for a closed client).
    std::lock_guard guard(lazyLock_);
    if (terminalService_) terminalService_->dropQueued();
  }
  asio::post(queue_, [self] {
    self->helloTimer_.cancel();
    self->hangupTimer_.cancel();
    if (self->frameLimit_) self->frameLimit_->stop();
  });
  connection_->cancel();
  if (onClose_) onClose_();
}

std::shared_ptr<TerminalServiceHandle> Client::terminalService() {
  std::lock_guard guard(lazyLock_);
  if (!terminalService_) {
    std::weak_ptr<Client> weak = weak_from_this();
    terminalService_ = makeTerminalService(terminalEndpoint_, linkDirectory_ / "screenshots", [weak](nlohmann::json object) {
      if (auto self = weak.lock()) self->send(Kind::terminalReply, 0, jsonBody(object));
    });
  }
  return terminalService_;
}

std::shared_ptr<DisplayServiceClient> Client::display() {
  std::lock_guard guard(lazyLock_);
  if (!display_) {
    std::weak_ptr<Client> weak = weak_from_this();
    display_ = std::make_shared<DisplayServiceClient>(
        name_, displayPort_,
        [weak](uint32_t id, Bytes body) {
          auto self = weak.lock();
          return self ? self->sendDisplayVideo(id, body) : false;
        },
        [weak](Bytes body) {
          if (auto self = weak.lock()) self->send(Kind::displayEvent, 0, body);
        });
  }
  return display_;
}

}  // namespace ombrel::service
