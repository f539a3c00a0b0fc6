#include "terminal/sync/headset_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <deque>
#include <variant>

#include "common/log.hpp"
#include "platform/road_stamps.hpp"

namespace ombrel_tmux_sync::server {

namespace gen = pelk_proto::generated;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

Server Server::make(std::shared_ptr<hub::HubPort> hub, std::shared_ptr<pairing::Pairing> pairing,
                    std::shared_ptr<asio::ssl::context> tls) {
  Server s;
  s.hub = std::move(hub);
  s.pairing = std::move(pairing);
  s.tls = std::move(tls);
  return s;
}

gen::Welcome Server::welcome(bool paired, std::string token) const {
  gen::Welcome w;
  w.set_server(server_id);
  w.set_protocol_version(kProtocolVersion);
  w.set_session_name(hub ? hub->session_name() : std::string());
  w.set_paired(paired);
  w.set_token(std::move(token));
  return w;
}

gen::Bye Server::bye(std::string reason) {
  gen::Bye b;
  b.set_reason(std::move(reason));
  return b;
}

std::string short_duration(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

std::optional<std::string> check_header(const std::uint8_t* bytes, std::uint32_t max_body) {
  auto h = pelk_proto::framing::Header::read(bytes);
  if (h.kind < pelk_proto::framing::kFirstKind || h.kind > pelk_proto::framing::kLastKind)
    return "unknown payload kind " + std::to_string(h.kind);
  if (h.version != pelk_proto::framing::kVersion) return "unsupported protocol version " + std::to_string(h.version);
  if (h.length > max_body) return "frame of " + std::to_string(h.length) + " bytes is too large";
  return std::nullopt;
}

namespace {

// Bytes of queued frames gathered into one write toward a headset.
constexpr std::size_t kWriteBatch = 64 * 1024;

gen::Frame wrap(gen::Welcome w) {
  gen::Frame f;
  *f.mutable_welcome() = std::move(w);
  return f;
}
gen::Frame wrap(gen::Bye b) {
  gen::Frame f;
  *f.mutable_bye() = std::move(b);
  return f;
}

// What the connection's own tasks hand to it, in the order they happened:
// a frame from the headset, why reading ended, the pairing decision (nothing
// when its channel closed), the end of the pairing time, the writer's end.
struct ReadEnded {
  SyncError error;
};
struct DecisionArrived {
  std::optional<pairing::Decision> decision;
};
struct PairingTimedOut {};
struct WriterEnded {};
using Event = std::variant<gen::Frame, ReadEnded, DecisionArrived, PairingTimedOut, WriterEnded>;
using Signal = asio::experimental::channel<void(error_code)>;

// The connection's events in order, at most `capacity` waiting: a reader that
// runs ahead waits for room. Everything runs on the connection's thread.
class EventQueue {
 public:
  EventQueue(asio::any_io_executor executor, std::size_t capacity)
      : capacity_(capacity), ready_(executor, 1), room_(executor, 1) {}

  // False once the queue is closed.
  // Takes the event (moved from).
  asio::awaitable<bool> push(Event& event) {
    while (!closed_ && items_.size() >= capacity_) {
      auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    if (closed_) co_return false;
    items_.push_back(std::move(event));
    ready_.try_send(error_code{});
    co_return true;
  }

  asio::awaitable<Event> pop() {
    Event event(ReadEnded{SyncError("the connection is closing")});
    while (items_.empty() && !closed_) {
      auto [ec] = co_await ready_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (!items_.empty()) {
      event = std::move(items_.front());
      items_.pop_front();
      room_.try_send(error_code{});
    }
    co_return event;
  }

  void close() {
    closed_ = true;
    ready_.close();
    room_.close();
  }

 private:
  std::size_t capacity_;
  std::deque<Event> items_;
  bool closed_ = false;
  Signal ready_, room_;
};

// One headset connection. Its reader, writer and waiting tasks share it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server server, asio::ip::tcp::socket socket, std::string peer)
      : server_(std::move(server)),
        stream_(std::move(socket), *server_.tls),
        peer_(std::move(peer)),
        events_(stream_.get_executor(), 64),
        reader_done_(stream_.get_executor(), 1),
        writer_done_(stream_.get_executor(), 1),
        room_(stream_.get_executor(), 1) {}

  asio::awaitable<std::optional<SyncError>> run() {
    std::optional<SyncError> result;
    try {
      result = co_await handshake_and_serve();
    } catch (const std::exception& e) {
      result = SyncError(e.what());
    }
    co_await finish();
    co_return result;
  }

 private:
  // Closes the socket when the deadline passes before `disarm`.
  struct Deadline {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    void disarm() { timer->cancel(); }
  };
  Deadline arm(std::chrono::steady_clock::duration after) {
    Deadline d{std::make_shared<asio::steady_timer>(stream_.get_executor(), after)};
    std::weak_ptr<Connection> weak = weak_from_this();
    d.timer->async_wait([weak, fired = d.fired](error_code ec) {
      if (ec) return;
      *fired = true;
      if (auto self = weak.lock()) {
        error_code ignored;
        self->stream_.lowest_layer().close(ignored);
      }
    });
    return d;
  }

  // (No temporaries inside co_await expressions here: GCC 12 may destroy
  // them twice.)
  asio::awaitable<error_code> send(const gen::Frame& frame) {
    const error_code ec = co_await write_frame(stream_, frame);
    co_return ec;
  }
  asio::awaitable<error_code> send_welcome(bool paired, const std::string& token) {
    const gen::Frame frame = wrap(server_.welcome(paired, token));
    const error_code ec = co_await send(frame);
    co_return ec;
  }
  asio::awaitable<std::optional<SyncError>> send_bye(const std::string& reason) {
    const gen::Frame frame = wrap(Server::bye(reason));
    const error_code ec = co_await send(frame);
    std::optional<SyncError> result = ec ? SyncError(ec.message()) : SyncError(reason);
    co_return result;
  }

  asio::awaitable<std::optional<SyncError>> handshake_and_serve() {
    // The handshake gets the hello time too: a peer that stalls it is closed.
    {
      Deadline deadline = arm(server_.hello_timeout);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      deadline.disarm();
      if (*deadline.fired)
        co_return SyncError("TLS handshake not finished within " + short_duration(server_.hello_timeout));
      if (ec) co_return SyncError(ec.message());
    }
    Outcome<gen::Frame> first = failure(SyncError());
    {
      Deadline deadline = arm(server_.hello_timeout);
      first = co_await read_frame(stream_, kMaxHelloBody);
      deadline.disarm();
      if (*deadline.fired) co_return SyncError("no Hello within " + short_duration(server_.hello_timeout));
    }
    if (!first) co_return first.error();
    if (!first->has_hello()) co_return SyncError("the first frame was not Hello");
    const gen::Hello hello = first->hello();

    std::optional<SyncError> result;
    const std::string empty;
    const gen::Frame not_paired_bye = wrap(Server::bye("not paired: connect with a six-digit pairing code"));
    const std::optional<pairing::Device> known = server_.pairing->verify(hello.token());
    error_code write_error;
    if (hello.protocol_version() != kProtocolVersion) {
      const std::string reason = "protocol " + std::to_string(hello.protocol_version()) +
                                 " is not supported; this bridge speaks " + std::to_string(kProtocolVersion);
      result = co_await send_bye(reason);
    } else if (known) {
      write_error = co_await send_welcome(true, empty);
      if (write_error)
        result = SyncError(write_error.message());
      else
        result = co_await session(*known);
    } else if (!pairing::valid_code(hello.pairing_code())) {
      write_error = co_await send(not_paired_bye);
      result = SyncError(write_error ? write_error.message() : "unpaired headset without a pairing code");
    } else {
      result = co_await pair(hello);
    }
    co_return result;
  }

  // (Results are assigned and returned at the end of each function: GCC 12
  // destroys loop locals twice after a "co_return co_await" inside a loop.)
  asio::awaitable<std::optional<SyncError>> pair(const gen::Hello& hello) {
    auto executor = co_await asio::this_coro::executor;
    auto registered = server_.pairing->request(executor, hello.pairing_code(), hello.device_name(), peer_);
    if (!registered) {
      const std::string reason = registered.error().text();
      std::optional<SyncError> refused = co_await send_bye(reason);
      co_return refused;
    }
    const std::uint64_t id = registered->id;

    const std::string empty;
    const error_code welcome_error = co_await send_welcome(false, empty);
    if (welcome_error) {
      server_.pairing->cancel(id);
      co_return SyncError(welcome_error.message());
    }
    start_reader();
    asio::co_spawn(executor, await_decision(shared_from_this(), std::move(registered->decision)), asio::detached);
    pairing_timer_ = std::make_shared<asio::steady_timer>(executor, server_.pairing_timeout);
    std::weak_ptr<Connection> weak = weak_from_this();
    pairing_timer_->async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock())
        asio::co_spawn(self->stream_.get_executor(), post(self, Event(PairingTimedOut{})), asio::detached);
    });

    enum class Ending { approved, rejected, left, timed_out } outcome = Ending::left;
    std::optional<pairing::Decision> decision;
    Event event;
    for (;;) {
      event = co_await next_event();
      if (auto* arrived = std::get_if<DecisionArrived>(&event)) {
        decision = std::move(arrived->decision);
        outcome = decision && decision->approved ? Ending::approved : Ending::rejected;
        break;
      }
      if (std::holds_alternative<ReadEnded>(event)) {
        outcome = Ending::left;
        break;
      }
      if (std::holds_alternative<PairingTimedOut>(event)) {
        outcome = Ending::timed_out;
        break;
      }
      // Frames sent while the headset waits change nothing.
    }
    pairing_timer_->cancel();

    std::optional<SyncError> result;
    error_code write_error;
    if (outcome == Ending::approved) {
      write_error = co_await send_welcome(true, decision->token);
      if (write_error) {
        result = SyncError(write_error.message());
      } else {
        const pairing::Device device = decision->device;
        result = co_await session(device);
      }
    } else if (outcome == Ending::rejected) {
      const std::string reason = "pairing rejected";
      result = co_await send_bye(reason);
    } else if (outcome == Ending::left) {
      server_.pairing->cancel(id);
      result = SyncError("headset left before pairing finished");
    } else {
      server_.pairing->cancel(id);
      const std::string reason = "pairing timed out";
      result = co_await send_bye(reason);
    }
    co_return result;
  }

  asio::awaitable<std::optional<SyncError>> session(const pairing::Device& device) {
    if (!server_.hub) co_return SyncError("the terminal hub is not running");
    max_body_ = kMaxFrameBody;  // a paired headset may send frames of any allowed size
    session_device_ = device.id;
    hub::Joined joined = server_.hub->join(device.id, server_.client_queue);
    // A headset the hub drops for not keeping up gets what is queued for it
    // within the drain time; one that does not read at all is closed then.
    std::weak_ptr<Connection> weak = weak_from_this();
    joined.queue->on_overflow([weak, executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->drain_deadline_ = self->arm(self->server_.drain_timeout);
      });
    });
    joined.sender->on_room([weak, executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->room_.try_send(error_code{});
      });
    });
    start_reader();
    start_writer(joined.queue);
    std::optional<SyncError> ended;
    Event event;
    for (;;) {
      event = co_await next_event();
      if (std::holds_alternative<WriterEnded>(event)) break;  // the hub let the headset go, or writing failed
      if (auto* read_end = std::get_if<ReadEnded>(&event)) {
        ended = std::move(read_end->error);
        break;
      }
      auto* frame = std::get_if<gen::Frame>(&event);
      if (frame == nullptr) continue;
      if (frame->has_bye()) break;
      if (frame->payload_case() == gen::Frame::PAYLOAD_NOT_SET) continue;
      // Back-pressure: while the hub holds as many of this headset's frames
      // as it may, the next one waits (and, once the event queue is full,
      // the reader stops taking bytes from the connection).
      while (!joined.sender->has_room()) {
        auto [room_error] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (room_error) break;
      }
      joined.sender->send(std::move(*frame));
    }
    joined.sender.reset();  // the hub forgets the headset
    if (skipped_ > 1)
      ombrel::log("Ombrel tmux sync: headset " + device.id + " sent " + std::to_string(skipped_) +
                  " frames that do not decode; they were skipped");
    co_return ended;
  }

  asio::awaitable<Event> next_event() {
    Event event = co_await events_.pop();
    co_return event;
  }

  static asio::awaitable<void> post(std::shared_ptr<Connection> self, Event event) {
    co_await self->events_.push(event);
  }

  static asio::awaitable<void> await_decision(std::shared_ptr<Connection> self, pairing::DecisionReceiver receiver) {
    std::optional<pairing::Decision> decision = co_await receiver.receive();
    Event event(DecisionArrived{std::move(decision)});
    co_await self->events_.push(event);
  }

  void start_reader() {
    if (reader_started_) return;
    reader_started_ = true;
    asio::co_spawn(stream_.get_executor(), reader(shared_from_this()),
                   asio::bind_cancellation_slot(reader_cancel_.slot(), asio::detached));
  }

  static asio::awaitable<void> reader(std::shared_ptr<Connection> self) {
    try {
      Outcome<gen::Frame> frame = failure(SyncError());
      bool undecodable = false;
      for (;;) {
        frame = co_await read_frame(self->stream_, self->max_body_, &undecodable);
        ombrel::roadStamp("sync.frame-in");
        if (!frame && undecodable && self->session_device_) {
          // A joined headset's frame that was read whole but does not
          // decode (a text that is not UTF-8, a damaged body) is skipped:
          // the stream is still framed and its session goes on.
          self->note_skipped(frame.error());
          continue;
        }
        if (!frame) {
          self->reader_finished_ = true;
          Event ended(ReadEnded{frame.error()});
          co_await self->events_.push(ended);
          break;
        }
        Event next(std::move(frame.value()));
        const bool queued = co_await self->events_.push(next);
        if (!queued) break;
      }
    } catch (...) {
    }
    self->reader_finished_ = true;
    self->reader_done_.try_send(error_code{});
  }

  // The first skipped frame of a session is logged; the rest are counted
  // into the line logged when the session ends.
  void note_skipped(const SyncError& why) {
    if (skipped_++ == 0)
      ombrel::log("Ombrel tmux sync: headset " + *session_device_ + " sent a frame that does not decode (" +
                  why.text() + "); it was skipped");
  }

  void start_writer(std::shared_ptr<hub::ClientQueue> queue) {
    writer_started_ = true;
    asio::co_spawn(stream_.get_executor(), writer(shared_from_this(), std::move(queue)),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), asio::detached));
  }

  static asio::awaitable<void> writer(std::shared_ptr<Connection> self, std::shared_ptr<hub::ClientQueue> queue) {
    try {
      std::optional<hub::SharedFrame> frame;
      std::vector<std::uint8_t> batch;
      for (;;) {
        frame = co_await queue->pop();
        if (!frame) break;
        // Frames queued together (a change's rows and its cursor) go out in
        // one write, in their order: one TLS record where they fit.
        auto next = queue->try_pop();
        if (!next) {
          auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(**frame), asio::as_tuple(asio::use_awaitable));
          (void)n;
          ombrel::roadStamp("sync.frame-out");
          if (ec) break;
          continue;
        }
        batch.assign((*frame)->begin(), (*frame)->end());
        for (; next; next = batch.size() < kWriteBatch ? queue->try_pop() : std::nullopt)
          batch.insert(batch.end(), (*next)->begin(), (*next)->end());
        auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        (void)n;
        ombrel::roadStamp("sync.frame-out");
        if (ec) break;
      }
      self->writer_finished_ = true;
      Event ended(WriterEnded{});
      co_await self->events_.push(ended);
    } catch (...) {
    }
    self->writer_finished_ = true;
    self->writer_done_.try_send(error_code{});
  }

  // Stops the tasks, sends the TLS close notification when the stream still
  // works, and closes the connection. Every wait is bounded.
  asio::awaitable<void> finish() {
    if (pairing_timer_) pairing_timer_->cancel();
    if (drain_deadline_) drain_deadline_->disarm();
    Deadline deadline = arm(std::chrono::seconds(1));
    if (writer_started_) {
      writer_cancel_.emit(asio::cancellation_type::terminal);
      co_await writer_done_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (reader_started_) {
      reader_cancel_.emit(asio::cancellation_type::terminal);
      co_await reader_done_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (stream_.lowest_layer().is_open()) {
      // Send the close notification without waiting for the headset's own.
      SSL* ssl = stream_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    deadline.disarm();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
    events_.close();
  }

  Server server_;
  TlsStream stream_;
  // Where the headset connected from, as the pairing list shows it.
  std::string peer_;
  EventQueue events_;
  Signal reader_done_, writer_done_;
  // Told when the hub has room for this headset's frames again.
  Signal room_;
  asio::cancellation_signal reader_cancel_, writer_cancel_;
  std::shared_ptr<asio::steady_timer> pairing_timer_;
  std::optional<Deadline> drain_deadline_;
  // Frames of a headset that is still pairing stay small.
  std::uint32_t max_body_ = kMaxHelloBody;
  // The device id once the headset has joined the hub, and how many of its
  // frames were skipped.
  std::optional<std::string> session_device_;
  std::uint64_t skipped_ = 0;
  bool reader_started_ = false, writer_started_ = false;
  bool reader_finished_ = false, writer_finished_ = false;
};

}  // namespace

std::string peer_text(const asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<std::optional<SyncError>> serve_connection(Server server, asio::ip::tcp::socket socket, std::string peer) {
  auto connection = std::make_shared<Connection>(std::move(server), std::move(socket), std::move(peer));
  std::optional<SyncError> result = co_await connection->run();
  co_return result;
}

asio::awaitable<std::optional<SyncError>> serve_connection(Server server, asio::ip::tcp::socket socket,
                                                           asio::ip::tcp::endpoint peer) {
  std::optional<SyncError> result = co_await serve_connection(std::move(server), std::move(socket), peer_text(peer));
  co_return result;
}

asio::awaitable<void> serve(Server server, asio::ip::tcp::socket socket, std::string peer) {
  try {
    co_await serve_connection(std::move(server), std::move(socket), std::move(peer));
  } catch (...) {
    // A connection's failure stays with the connection.
  }
}

asio::awaitable<void> serve(Server server, asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer) {
  co_await serve(std::move(server), std::move(socket), peer_text(peer));
}

}  // namespace ombrel_tmux_sync::server
