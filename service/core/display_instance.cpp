/*
 * Runs the process that streams the computer's screen. It accepts loopback links, admits those
 * that prove themselves in their hello, and passes their requests to a display session or a window
 * share session. Links and display sessions live apart: a session whose link is lost stays listed
 * until it reports its end, and another link can take it up with "resume". The service's state is
 * worked on through queue_, while each link guards its sending with a lock of its own. Once
 * retired, the process stops as soon as no session has a stream.
 */
#include "display_instance.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>

#include "common/log.hpp"
#include "platform/process_exit.hpp"
#include "platform/process_watch.hpp"
#include "service/core/server.hpp"
#include "service/display/capture_source.hpp"
#include "service/display/desktop_input.hpp"
#include "service/display/display_error.hpp"
#include "service/links/link_relay.hpp"
#include "service/links/quest_usb.hpp"
#include "service/links/relay_ports.hpp"
#include "service/assistant/screenshots.hpp"
#include "service/windows/popouts/window_popouts.hpp"

namespace ombrel::service {

namespace {

using display::DisplaySession;

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

std::optional<std::string> textOf(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// ---- the link ----

DisplayServiceLink::DisplayServiceLink(std::shared_ptr<platform::TcpConnection> connection)
    : id(boost::uuids::random_generator()()), connection(std::move(connection)), name(this->connection->remoteName()) {}

void DisplayServiceLink::send(const nlohmann::json& message) { sendBody(jsonBody(message)); }

// Events are not dropped one by one: if this frame, header included, would take the waiting bytes
// over kEventBacklog, the whole link is cancelled. Its state handler then leads to
// DisplayService::closed().
void DisplayServiceLink::sendBody(const Bytes& body) {
  std::lock_guard guard(sendLock_);
  if (closed_) return;
  if (pendingBytes_ + static_cast<int64_t>(kFrameHeaderSize + body.size()) > kEventBacklog) {
    connection->cancel();
    return;
  }
  enqueue(Kind::displayEvent, 0, body);
}

// Returns false for a packet not taken, and attach() passes that on to the session; the link stays
// up. Unlike sendBody(), this looks only at the bytes already waiting, so a packet that starts
// just below kVideoBacklog may take the total over it.
bool DisplayServiceLink::sendVideo(uint32_t stream, const Bytes& packet) {
  std::lock_guard guard(sendLock_);
  if (closed_ || pendingBytes_ >= kVideoBacklog || packet.size() > kMaxFrameBody) return false;
  enqueue(Kind::displayVideo, stream, packet);
  return true;
}

void DisplayServiceLink::sendWelcome(const Bytes& body) {
  std::lock_guard guard(sendLock_);
  if (!closed_) enqueue(Kind::welcome, 0, body);
}

// Setting the flag under the lock draws a clear line: a send that holds the lock still finishes,
// and later ones queue nothing.
void DisplayServiceLink::markClosed() {
  {
    std::lock_guard guard(sendLock_);
    closed_ = true;
  }
  connection->cancel();
}

// The caller must hold sendLock_, so that sequence numbers, from 1 upwards, match the order in
// which frames reach the connection. The length is kept apart because the frame is moved away, and
// it is subtracted again when the send ends, with or without an error.
void DisplayServiceLink::enqueue(Kind kind, uint32_t frameId, const Bytes& body) {
  auto frame = encodeFrame(kind, frameId, ++sequence_, body);
  auto length = static_cast<int64_t>(frame.size());
  pendingBytes_ += length;
  std::weak_ptr<DisplayServiceLink> weak = weak_from_this();
  connection->send(std::move(frame), [weak, length](const boost::system::error_code&) {
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->sendLock_);
      self->pendingBytes_ -= length;
    }
  });
}

// ---- the service ----

DisplayService::DisplayService(uint16_t port, std::optional<int32_t> parent)
    : queue_(platform::makeQueue("ombrel.display.service")),
      parent_(parent && *parent > 1 ? static_cast<pid_t>(*parent) : ::getppid()),
      port_(port) {
  // Port 0 would let the system choose a port, but the token and the relay are both tied to the
  // number given here.
  if (port == 0) throw display::DisplayError::failed("port " + std::to_string(port));
  listener_ = std::make_shared<platform::TcpListener>(queue_, asio::ip::make_address("127.0.0.1"), port);
  token_ = display::DisplayServiceToken::adopt(port);
}

// Made on first use and not in the constructor, where weak_from_this() would still be empty. The
// callback holds the service weakly, as the service owns this object, and posts to queue_ because
// it walks sessions_.
std::shared_ptr<display::DisplayCursorOwnership> DisplayService::cursorOwnership() {
  if (!cursorOwnership_) {
    std::weak_ptr<DisplayService> weak = weak_from_this();
    cursorOwnership_ = std::make_shared<display::DisplayCursorOwnership>([weak] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->queue_, [self] {
        for (auto& session : self->sessions_) session->cursorOwnerChanged();
      });
    });
  }
  return cursorOwnership_;
}

void DisplayService::start() {
  auto self = shared_from_this();
  asio::post(queue_, [self] { self->cursorOwnership()->startMonitoring(); });
  std::weak_ptr<DisplayService> weak = self;
  listener_->setStateHandler([weak](platform::TcpListener::State state, const boost::system::error_code& ec) {
    // Comes before weak.lock(), so a failed listener ends the process even if the service object
    // is already gone.
    if (state == platform::TcpListener::State::failed) {
      log("display service: listener failed: " + ec.message());
      platform::exitImmediately(1);
    }
    if (auto self = weak.lock()) log("display service: listening on port " + std::to_string(self->listener_->port()));
  });
  listener_->setNewConnectionHandler([weak](asio::ip::tcp::socket socket) {
    if (auto self = weak.lock()) self->accept(std::move(socket));
  });
  listener_->start();
  asio::post(queue_, [self, weak] {
    self->timer_ = std::make_unique<asio::steady_timer>(self->queue_);
    // The waiting timer holds the tick, the tick only knows itself: once the
    // service and its timer are gone, so is the tick.
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [weak, weakTick] {
      auto self = weak.lock();
      auto tick = weakTick.lock();
      if (!self || !tick) return;
      self->timer_->expires_after(seconds(1.0));
      self->timer_->async_wait([weak, tick](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        self->tick();
        (*tick)();
      });
    };
    (*tick)();
  });
}

void DisplayService::tick() {
  // Without this a tick after forgetToken() would go on keeping the token that was just given up.
  if (ending_) return;
  display::DisplayServiceToken::keep(token_, port_);
  idleCheck();
}

// Waits until queue_ has done the work, so it must not be called from a handler on that queue: it
// would wait for itself. ending_ is set in the same step, which leaves no gap for a tick.
void DisplayService::forgetToken() {
  auto self = shared_from_this();
  asio::post(queue_, asio::use_future([self] {
    self->ending_ = true;
    display::DisplayServiceToken::forget(self->token_, self->port_);
  })).get();
}

// Works in two stages. A service not yet retiring only checks its parent; a retiring one exits at
// the first check that finds no session with a stream. It runs on every tick, and also right after
// a session is forgotten, so the end of the last stream need not wait for the timer.
void DisplayService::idleCheck() {
  if (!retiring_) {
    // When the parent ends, the system gives the process a new one: with parent_ 812, getppid()
    // returns 812 while the app runs and another number, such as 1, afterwards.
    if (::getppid() != parent_) retire("the app that started it has stopped");
    if (!retiring_) return;
  }
  for (auto& session : sessions_) {
    if (session->stream()) return;
  }
  log("display service: no stream is up; stopping");
  ending_ = true;
  display::DisplayServiceToken::forget(token_, port_);
  platform::exitProcess(0);
}

void DisplayService::retire(const std::string& reason) {
  if (retiring_) return;
  retiring_ = reason;
  log("display service: " + reason + "; it stops once no stream is up");
}

void DisplayService::retireWhenIdle(const std::string& reason) {
  auto self = shared_from_this();
  asio::post(queue_, [self, reason] {
    self->retire(reason);
    self->idleCheck();
  });
}

// Copies the list on queue_ but closes the sessions on the caller's thread. The copy keeps them
// alive while their end handlers post forget(), which removes them from sessions_. Like
// forgetToken(), it must not be called from queue_.
void DisplayService::stopAll() {
  auto self = shared_from_this();
  auto sessions = asio::post(queue_, asio::use_future([self] { return self->sessions_; })).get();
  for (auto& session : sessions) session->closeNow();
}

void DisplayService::accept(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto local = socket.local_endpoint(ec);
  // A local program of another user is turned away like a remote one.
  if (ec || links_.size() >= kMaxLinks || !Server::isLoopback(remote) || !Server::isOwnLocalPeer(local, remote)) {
    socket.close(ec);
    return;
  }
  auto link = std::make_shared<DisplayServiceLink>(std::make_shared<platform::TcpConnection>(std::move(socket), queue_));
  links_[link->id] = link;
  std::weak_ptr<DisplayService> weak = weak_from_this();
  // The connection keeps its handler: a strong link there would keep both for ever.
  std::weak_ptr<DisplayServiceLink> weakLink = link;
  link->connection->setStateHandler([weak, weakLink](platform::TcpConnection::State state, const boost::system::error_code&) {
    using State = platform::TcpConnection::State;
    // Failure and cancellation both end in closed(). That is why the timers, the reader and
    // hello() only cancel the connection and leave the tidying to this handler.
    if (state != State::failed && state != State::cancelled) return;
    auto self = weak.lock();
    auto link = weakLink.lock();
    if (self && link) self->closed(link);
  });
  // A link that never authenticates, or that stops in the middle of a frame,
  // would hold one of the places for ever.
  link->helloTimer = std::make_unique<asio::steady_timer>(queue_, kHelloTimeLimit);
  link->helloTimer->async_wait([weakLink](const boost::system::error_code& ec) {
    auto link = weakLink.lock();
    // The timer is not stopped when a link authenticates, so this flag is what spares a good link
    // when the time is up.
    if (ec || !link || link->authenticated) return;
    log("display service: " + link->name + ": no hello within " + std::to_string(kHelloTimeLimit.count()) +
        " s; closing the link");
    link->connection->cancel();
  });
  link->frameLimit = std::make_unique<FrameTimeLimit>(queue_, kFrameTimeLimit, [weakLink] {
    auto link = weakLink.lock();
    if (!link) return;
    log("display service: " + link->name + ": no complete frame within " + std::to_string(kFrameTimeLimit.count()) +
        " s; closing the link");
    link->connection->cancel();
  });
  link->connection->start();
  receive(link);
}

// One read may bring several frames or part of one, so the loop handles whatever is complete and
// the reader keeps the rest. The next read is asked for only after that, which keeps frames in
// order. A WireError ends the link, and bytes that arrive together with the end of the stream are
// still handled.
void DisplayService::receive(const Link& link) {
  std::weak_ptr<DisplayService> weak = weak_from_this();
  link->connection->receive(1, 65536, [weak, link](std::vector<uint8_t> data, bool complete, const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    if (!data.empty()) {
      link->reader.append(data);
      bool completed = false;
      while (true) {
        std::optional<Frame> frame;
        try {
          frame = link->reader.next();
        } catch (const WireError& error) {
          log("display service: " + link->name + ": " + error.description());
          link->connection->cancel();
          return;
        }
        if (!frame) break;
        completed = true;
        self->handle(*frame, link);
      }
      // The reader keeps only the bytes of a frame not yet complete.
      if (self->links_.contains(link->id)) link->frameLimit->afterRead(completed, !link->reader.buffer.empty());
    }
    if (complete || ec) {
      link->connection->cancel();
      return;
    }
    self->receive(link);
  });
}

// Kinds other than hello and displayRequest are ignored. A display request before a successful
// hello costs the link its connection; one whose body is no JSON object is merely dropped.
void DisplayService::handle(const Frame& frame, const Link& link) {
  if (!links_.contains(link->id)) return;  // closed while its frames were read
  if (frame.kind == rawValue(Kind::hello)) {
    hello(frame, link);
  } else if (frame.kind == rawValue(Kind::displayRequest)) {
    if (!link->authenticated) {
      link->connection->cancel();
      return;
    }
    if (auto message = parseJsonObject(frame.body)) request(*message, link);
  }
}

// A link is admitted by the service token, sent as base64, or by a remote endpoint listed in
// RelayPorts. A body that cannot be parsed counts as empty, so it can still pass by the second
// way. The main service gets no welcome; any other admitted client is named as a headset over USB
// and gets one.
void DisplayService::hello(const Frame& frame, const Link& link) {
  auto body = parseJsonObject(frame.body).value_or(nlohmann::json::object());
  if (auto name = textOf(body, "name"); name && !name->empty()) link->name = *name;
  bool authenticated = false;
  if (auto text = textOf(body, "token")) {
    if (auto decoded = decodeBase64(*text)) {
      authenticated = display::DisplayServiceToken::matches(
          std::span(reinterpret_cast<const uint8_t*>(decoded->data()), decoded->size()), token_);
    }
  }
  if (!authenticated) authenticated = links::RelayPorts::shared().contains(link->connection->remoteEndpoint());
  if (!authenticated) {
    log("display service: " + link->name + ": refused a link from neither the main service nor the display relay");
    link->connection->cancel();
    return;
  }
  link->authenticated = true;
  if (textOf(body, "client") == "ombrel-desktop-service") return;
  link->name = "headset over USB (" + link->connection->remoteName() + ")";
  Bytes welcome = jsonBody({{"service", "ombrel-streamer"},
                            {"protocol", 1},
                            {"display", true},
                            {"display_usb", true},
                            {"display_keys", true}});
  link->sendWelcome(welcome);
}

// The order of the tests matters. Window requests go their own way, with or without a display
// session, and "resume" comes before the session test so that a link can switch sessions. After
// that an existing session gets everything, even a second "start"; without one, only "start" and
// "stop" have an effect.
void DisplayService::request(const nlohmann::json& message, const Link& link) {
  auto type = textOf(message, "type");
  if (type && type->starts_with("window_")) {
    if (!link->windows) {
      popouts::installWindowPopouts();
      std::weak_ptr<DisplayServiceLink> weak = link;
      link->windows = windows::WindowShareSession::create(link->name, [weak](const nlohmann::json& message) {
        if (auto link = weak.lock()) link->send(message);
      });
    }
    link->windows->handle(message);
    return;
  }
  if (type == "resume") {
    resume(textOf(message, "session").value_or(""), link);
    return;
  }
  if (link->session) {
    link->session->handle(message);
    return;
  }
  if (type == "start") {
    DisplaySession::Parts parts;
    parts.makeSource = display::displayCaptureSource();
    parts.input = std::make_shared<display::DesktopInput>(cursorOwnership());
    std::weak_ptr<DisplayService> weak = weak_from_this();
    auto session = DisplaySession::create(link->name, std::move(parts), [weak](std::shared_ptr<DisplaySession> ended) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->queue_, [self, ended] { self->forget(ended); });
    });
    // Listed and attached before it handles "start", so that its first answers have a link to go
    // to and an early end finds it in the list.
    sessions_.push_back(session);
    attach(session, link);
    session->handle(message);
  } else if (type == "stop") {
    link->send({{"type", "stopped"}});
  }
}

// Keeps the token so that this one attachment can be detached later. The callbacks hold the link
// weakly, and video for a vanished link gives false, just like a full backlog.
void DisplayService::attach(const std::shared_ptr<DisplaySession>& session, const Link& link) {
  std::weak_ptr<DisplayServiceLink> weak = link;
  link->session = session;
  link->token = session->attach(
      [weak](const nlohmann::json& message) {
        if (auto link = weak.lock()) link->send(message);
      },
      [weak](uint32_t stream, std::vector<uint8_t> packet) {
        auto link = weak.lock();
        return link ? link->sendVideo(stream, packet) : false;
      });
}

void DisplayService::resume(const std::string& id, const Link& link) {
  std::shared_ptr<DisplaySession> found;
  if (!id.empty()) {
    for (auto& session : sessions_) {
      if (session->stream() == id) {
        found = session;
        break;
      }
    }
  }
  if (!found) {
    link->send({{"type", "error"}, {"code", "gone"}, {"message", "The computer's screen stream has ended."}});
    return;
  }
  // The former link must let go of the session and its token here. Otherwise closed() would call
  // detach on a session that now belongs to the new link.
  for (auto& [key, other] : links_) {
    if (other != link && other->session == found) {
      other->session.reset();
      other->token.reset();
    }
  }
  if (link->session && link->session != found && link->token) link->session->detach(*link->token);
  attach(found, link);
  link->send({{"type", "resumed"}, {"session", id}});
}

void DisplayService::forget(const std::shared_ptr<DisplaySession>& session) {
  std::erase(sessions_, session);
  for (auto& [key, link] : links_) {
    if (link->session == session) {
      link->session.reset();
      link->token.reset();
    }
  }
  idleCheck();
}

// The erase makes this run once per link, even if the connection reports its end again after
// markClosed() cancels it. It also lets handle() drop frames left from the same read. The display
// session is only detached, so it can be resumed; the window session is closed with its link.
void DisplayService::closed(const Link& link) {
  if (links_.erase(link->id) == 0) return;
  link->markClosed();
  if (link->helloTimer) link->helloTimer->cancel();
  if (link->frameLimit) link->frameLimit->stop();
  if (link->session && link->token) link->session->detach(*link->token);
  link->session.reset();
  link->token.reset();
  if (link->windows) link->windows->close();
  link->windows.reset();
}

// ---- the display relay ----

namespace {
std::shared_ptr<links::LinkRelay> displayRelay;
std::shared_ptr<links::QuestUSB> displayUSB;
bool toldWaiting = false;  // the wait for the identity is logged once
}  // namespace

void startDisplayRelay(uint16_t linkPort, uint16_t port, const std::filesystem::path& linkDirectory) {
  std::error_code ec;
  bool identity = std::filesystem::exists(linkDirectory / "link.p12", ec);
  bool token = std::filesystem::exists(linkDirectory / "link-token", ec);
  if (identity && token) {
    try {
      displayRelay = links::LinkRelay::create(linkPort, {{2, port}}, linkDirectory, true);
    } catch (const std::exception& error) {
      log(std::string("display relay: ") + error.what() + "; the USB route goes through the main relay");
      return;
    }
    displayRelay->start();
    // QuestUSB is given the fixed port 7278, so it is made only if the relay uses that port too.
    if (linkPort == 7278) displayUSB = links::QuestUSB::create(7278, 17278);
    return;
  }
  if (!std::exchange(toldWaiting, true))
    log("display relay: waiting for Ombrel Desktop's connection key in " + linkDirectory.string());
  // The handler holds its own timer; without that the timer would be destroyed on return and the
  // wait cancelled. The files are looked for again each second until both exist, but a relay that
  // fails to start is not retried.
  auto timer = std::make_shared<asio::steady_timer>(platform::mainLoop(), seconds(1.0));
  timer->async_wait([timer, linkPort, port, linkDirectory](const boost::system::error_code& ec) {
    if (!ec) startDisplayRelay(linkPort, port, linkDirectory);
  });
}

// ---- the process ----

void runDisplayService(uint16_t port, uint16_t linkPort, const std::filesystem::path& linkDirectory,
                       std::optional<int32_t> parent) {
  std::shared_ptr<DisplayService> service;
  try {
    service = std::make_shared<DisplayService>(port, parent);
  } catch (const std::exception& error) {
    log(std::string("display service: fatal: ") + error.what());
    platform::exitProcess(1);
  }
  startDisplayRelay(linkPort, port, linkDirectory);
  static std::unique_ptr<platform::SignalWatch> signals;
  // The handler has a strand of its own, not the service's queue, because stopAll() and
  // forgetToken() block until that queue has run their work. SIGUSR1 lets running streams finish;
  // the other three signals close the sessions, give up the token and exit.
  signals = std::make_unique<platform::SignalWatch>(
      asio::make_strand(platform::mainLoop().get_executor()), std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGUSR1},
      [service](int signal) {
        if (signal == SIGUSR1) {
          service->retireWhenIdle("a new build is ready");
          return;
        }
        service->stopAll();
        service->forgetToken();
        platform::exitProcess(0);
      });
  service->start();
  platform::runMainLoop();
  platform::exitProcess(0);
}

}  // namespace ombrel::service
