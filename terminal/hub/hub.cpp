#include "terminal/hub/hub.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <utf8proc.h>

#include "common/thread_name.hpp"
#include "platform/road_stamps.hpp"
#include "terminal/protocol/frame_codec.hpp"
#include "terminal/hub/live_terminal.hpp"
#include "terminal/documents/terminal_state.hpp"
#include "terminal/hub/topology.hpp"

namespace pelk_bridge::hub {

namespace asio = boost::asio;
namespace gen = pelk_proto::generated;
using Clock = std::chrono::steady_clock;
using backend::BackendError;
using backend::TerminalBackend;

// ---------------------------------------------------------------------------
// Diagnostics

namespace {
std::mutex diagnostic_lock;
DiagnosticSink diagnostic_sink;

void emit(Level level, std::string_view message, const Fields& fields) {
  DiagnosticSink sink;
  {
    std::lock_guard guard(diagnostic_lock);
    sink = diagnostic_sink;
  }
  if (sink) sink(level, message, fields);
}
void warn(std::string_view message, const Fields& fields) { emit(Level::Warning, message, fields); }
}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard guard(diagnostic_lock);
  diagnostic_sink = std::move(sink);
}

// ---------------------------------------------------------------------------
// Frames and queues

SharedFrame encode(const gen::Frame& frame) {
  return std::make_shared<const std::vector<std::uint8_t>>(pelk_proto::framing::encode_routed_frame(frame));
}

PushResult FrameQueue::try_push(SharedFrame frame) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return PushResult::Closed;
    if (frames_.size() >= capacity_ || (!frames_.empty() && bytes_ + frame->size() > max_bytes_))
      return PushResult::Full;
    bytes_ += frame->size();
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return PushResult::Ok;
}

void FrameQueue::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<SharedFrame> FrameQueue::pop_for(Clock::duration timeout) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, timeout, [&] { return !frames_.empty() || closed_; });
  if (frames_.empty()) return std::nullopt;
  SharedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame->size();
  return frame;
}

std::optional<SharedFrame> FrameQueue::try_pop() { return pop_for(Clock::duration::zero()); }

bool FrameQueue::ended() {
  std::lock_guard guard(lock_);
  return closed_ && frames_.empty();
}

std::size_t FrameQueue::size() {
  std::lock_guard guard(lock_);
  return frames_.size();
}

void InputBacklog::on_room(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  on_room_ = std::move(handler);
}

void InputBacklog::done() {
  const std::size_t before = pending_.fetch_sub(1);
  if (before > kInputJobsPerHeadset) return;
  std::function<void()> handler;
  {
    std::lock_guard guard(lock_);
    handler = on_room_;
  }
  if (handler) handler();
}

std::string key_chord(std::string_view key, std::uint32_t mods) {
  std::string chord;
  if (mods & 2) chord += "ctrl+";
  if (mods & (4 | 8)) chord += "alt+";
  if (mods & 1) chord += "shift+";
  // Full Unicode lower-case mapping of each code point.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(key.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t out[4];
    utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(cp), out);
    chord.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written));
    p += n;
    left -= n;
  }
  return chord;
}

namespace detail {

std::function<void(std::string, std::function<void()>)> spawn_thread = [](std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    ombrel::setThreadName(name);
    body();
  }).detach();
};

// ---------------------------------------------------------------------------
// Messages

// Closes the headset's queue unless the hub took it.
struct SinkOwner {
  std::shared_ptr<FrameSink> sink;
  explicit SinkOwner(std::shared_ptr<FrameSink> s) : sink(std::move(s)) {}
  SinkOwner(SinkOwner&& o) noexcept : sink(std::move(o.sink)) {}
  SinkOwner& operator=(SinkOwner&& o) noexcept {
    if (this != &o) {
      if (sink) sink->close();
      sink = std::move(o.sink);
    }
    return *this;
  }
  ~SinkOwner() {
    if (sink) sink->close();
  }
};

using StatusChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, HubStatus)>;

// Closes the asker's channel when the status is never given.
struct StatusReply {
  std::shared_ptr<StatusChannel> channel;
  bool answered = false;
  explicit StatusReply(std::shared_ptr<StatusChannel> c) : channel(std::move(c)) {}
  StatusReply(StatusReply&& o) noexcept : channel(std::move(o.channel)), answered(o.answered) { o.answered = true; }
  StatusReply& operator=(StatusReply&&) = delete;
  void answer(HubStatus status) {
    answered = true;
    channel->try_send(boost::system::error_code{}, std::move(status));
  }
  ~StatusReply() {
    if (!answered && channel) channel->close();
  }
};

struct SessionMsg { model::SessionItem item; };
struct RenderMsg { std::uint32_t terminal; std::uint64_t generation; model::RenderItem item; };
struct AttachEndedMsg { std::uint32_t terminal; std::uint64_t generation; std::string message; };
struct ReattachMsg { std::uint32_t terminal; std::uint64_t generation; };
struct JoinMsg { std::uint64_t client; std::string name; SinkOwner queue; };
struct LeaveMsg { std::uint64_t client; };
// Lets a frame go from its headset's backlog when the last holder (the
// message, or the input job made of it) is gone.
struct BacklogTicket {
  std::shared_ptr<InputBacklog> backlog;
  explicit BacklogTicket(std::shared_ptr<InputBacklog> b) : backlog(std::move(b)) { backlog->add(); }
  BacklogTicket(const BacklogTicket&) = delete;
  ~BacklogTicket() { backlog->done(); }
};
struct FrameMsg { std::uint64_t client; gen::Frame frame; std::shared_ptr<BacklogTicket> ticket; };
struct StatusMsg { StatusReply reply; };

using Msg = std::variant<SessionMsg, RenderMsg, AttachEndedMsg, ReattachMsg, JoinMsg, LeaveMsg, FrameMsg, StatusMsg>;

// The hub's unbounded mailbox. Any thread posts; the messages are handed to
// the hub task on its strand: taken there and then while the task waits
// with none queued (a keystroke or an echo's rows go on with no wake of the
// task in between), else queued in order and the task woken. Once the hub
// task has gone the mailbox is closed and posting fails. Closing also lets
// go of the strand: threads that still hold the mailbox may outlive the
// io_context, and a strand must not be destroyed after its context.
struct Mailbox : std::enable_shared_from_this<Mailbox> {
  explicit Mailbox(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  bool post(Msg msg) {
    std::lock_guard guard(lock);
    if (closed) return false;
    asio::post(*strand, [self = shared_from_this(), msg = std::make_shared<Msg>(std::move(msg))]() mutable {
      if (self->closed_on_strand) return;
      if (self->take && self->queue.empty()) {
        self->take(*msg);
        return;
      }
      self->queue.push_back(std::move(*msg));
      if (self->wake) self->wake();
    });
    return true;
  }
  void close() {
    std::lock_guard guard(lock);
    closed = true;
    strand.reset();
  }
  bool is_closed() {
    std::lock_guard guard(lock);
    return closed;
  }

  std::optional<asio::strand<asio::any_io_executor>> strand;  // until closed
  std::mutex lock;
  bool closed = false;
  // On the strand only:
  bool closed_on_strand = false;
  std::deque<Msg> queue;
  std::function<void()> wake;
  std::function<void(Msg&)> take;  // while the hub task waits
};

struct Shared {
  std::string session_name;
  std::shared_ptr<Mailbox> mailbox;
  std::atomic<std::uint64_t> next_client{1};
  std::atomic<bool> running{true};
  std::mutex failure_lock;
  std::optional<std::string> failure;
};

}  // namespace detail

using detail::Mailbox;
using detail::Msg;

// ---------------------------------------------------------------------------
// Channels between the hub task and its threads

namespace {

// Input jobs: hub task → "pelk-input".
struct JobQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool closed = false;

  void push(std::function<void()> job) {
    {
      std::lock_guard guard(lock);
      if (closed) return;
      jobs.push_back(std::move(job));
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard guard(lock);
      closed = true;
      jobs.clear();
    }
    ready.notify_all();
  }
  std::optional<std::function<void()>> next() {
    std::unique_lock guard(lock);
    ready.wait(guard, [&] { return !jobs.empty() || closed; });
    if (closed) return std::nullopt;
    auto job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
};

struct AttachCtl {
  enum class Kind { Resize, Stop } kind = Kind::Stop;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Control of one attach thread: hub task → "pelk-attach-<id>".
struct AttachControl {
  std::mutex lock;
  std::deque<AttachCtl> messages;
  bool closed = false;

  void send(AttachCtl ctl) {
    std::lock_guard guard(lock);
    if (!closed) messages.push_back(ctl);
  }
  void close() {
    std::lock_guard guard(lock);
    closed = true;
  }
  // The next message without waiting; Stop once the sender has gone.
  std::optional<AttachCtl> take() {
    std::lock_guard guard(lock);
    if (!messages.empty()) {
      auto ctl = messages.front();
      messages.pop_front();
      return ctl;
    }
    if (closed) return AttachCtl{AttachCtl::Kind::Stop};
    return std::nullopt;
  }
};

// The hub's end of an attach control channel; dropping it stops the thread.
struct ControlSender {
  std::shared_ptr<AttachControl> control;
  explicit ControlSender(std::shared_ptr<AttachControl> c) : control(std::move(c)) {}
  ControlSender(ControlSender&& o) noexcept : control(std::move(o.control)) {}
  ControlSender& operator=(ControlSender&& o) noexcept {
    if (this != &o) {
      if (control) control->close();
      control = std::move(o.control);
    }
    return *this;
  }
  ~ControlSender() {
    if (control) control->close();
  }
};

void events_loop(std::shared_ptr<TerminalBackend> backend, std::shared_ptr<Mailbox> mailbox) {
  for (;;) {
    auto stream = backend->events();
    if (!stream) {
      warn("cannot open session events", {{"error", stream.error().message()}});
    } else {
      auto& events = stream.value();
      for (;;) {
        if (mailbox->is_closed()) {
          events->cancel();
          return;
        }
        auto polled = events->poll(std::chrono::milliseconds(250));
        if (!polled) {
          warn("session events failed; reconnecting", {{"error", polled.error().message()}});
          break;
        }
        auto& p = polled.value();
        if (p.kind == backend::StreamPoll<model::SessionItem>::Kind::Item) {
          if (!mailbox->post(detail::SessionMsg{std::move(*p.item)})) return;
        } else if (p.kind == backend::StreamPoll<model::SessionItem>::Kind::Ended) {
          warn("session events ended; reconnecting", {{"reason", p.reason}});
          break;
        }
      }
    }
    // Wait 1 s before opening again, noticing the end of the hub meanwhile.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
      if (mailbox->is_closed()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (mailbox->is_closed()) return;
  }
}

void input_loop(std::shared_ptr<JobQueue> jobs) {
  while (auto job = jobs->next()) (*job)();
}

void attach_loop(std::uint32_t terminal, std::string backend_id, std::uint64_t generation,
                 std::shared_ptr<AttachControl> control, std::shared_ptr<TerminalBackend> backend,
                 std::shared_ptr<Mailbox> mailbox) {
  auto attached = backend->attach(backend_id);
  if (!attached) {
    mailbox->post(detail::AttachEndedMsg{terminal, generation, attached.error().message()});
    return;
  }
  std::unique_ptr<backend::Attachment> attachment = std::move(attached.value());
  // An attachment that can hand its items on sends them to the hub as they
  // come, with no wake of this thread in between; this thread then only
  // carries the viewer controls and notices the end.
  attachment->hand_items([terminal, generation, mailbox](model::RenderItem item) {
    mailbox->post(detail::RenderMsg{terminal, generation, std::move(item)});
  });
  for (;;) {
    while (auto ctl = control->take()) {
      if (ctl->kind == AttachCtl::Kind::Stop) {
        (void)attachment->release();
        attachment->cancel();
        return;
      }
      if (auto resized = attachment->resize(ctl->cols, ctl->rows); !resized)
        warn("viewer resize failed", {{"error", resized.error().message()}, {"terminal", std::to_string(terminal)}});
    }
    auto polled = attachment->poll(std::chrono::milliseconds(50));
    if (!polled) {
      mailbox->post(detail::AttachEndedMsg{terminal, generation, polled.error().message()});
      return;
    }
    auto& p = polled.value();
    using Kind = backend::StreamPoll<model::RenderItem>::Kind;
    if (p.kind == Kind::Item) {
      if (!mailbox->post(detail::RenderMsg{terminal, generation, std::move(*p.item)})) {
        attachment->cancel();
        return;
      }
    } else if (p.kind == Kind::Ended) {
      mailbox->post(detail::AttachEndedMsg{terminal, generation, p.reason});
      return;
    }
  }
}

std::string run_tag() {
  // A random part per hub run, so that a hub started again in the same
  // process never repeats an earlier key.
  std::string key = live::unique_key();
  return key.substr(5, 12);
}

}  // namespace

// ---------------------------------------------------------------------------
// The hub task's state

namespace {

struct ClientEntry {
  std::string name;
  detail::SinkOwner queue;
  std::unordered_set<std::uint32_t> subscribed;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};

struct TerminalEntry {
  std::optional<ControlSender> control;
  std::string backend_id;
  terminal::TerminalState state;
  std::unordered_set<std::uint64_t> subscribers;
  std::uint64_t generation = 0;
  std::uint32_t status = 0;
  // When a flush last sent this terminal's changes, and when the flush of
  // changes that came within the interval after it is due.
  std::optional<Clock::time_point> last_flush;
  std::optional<Clock::time_point> flush_due;
};

constexpr std::uint32_t kAttaching = 0, kAttached = 1, kReattaching = 2, kClosed = 3, kUnknownTerminal = 4;

gen::Frame attach_state(std::uint32_t terminal, std::uint32_t status, std::string message) {
  gen::Frame frame;
  auto* state = frame.mutable_attach_state();
  state->set_terminal(terminal);
  state->set_status(static_cast<std::int32_t>(status));
  state->set_message(std::move(message));
  return frame;
}

class State {
 public:
  State(std::shared_ptr<detail::Shared> shared, std::shared_ptr<JobQueue> jobs,
        std::shared_ptr<TerminalBackend> backend, HubConfig config)
      : shared_(std::move(shared)),
        mailbox_(shared_->mailbox),
        jobs_(std::move(jobs)),
        backend_(std::move(backend)),
        config_(config),
        run_tag_(run_tag()),
        rng_(std::random_device{}()) {}

  ~State() {
    // The hub is gone: nothing is posted any more, the input thread ends
    // after its current job, attach threads stop (their control senders go
    // with `terminals_`), headset queues end (with `clients_`).
    mailbox_->close();
    mailbox_->closed_on_strand = true;
    mailbox_->wake = nullptr;
    mailbox_->take = nullptr;
    mailbox_->queue.clear();
    jobs_->close();
    shared_->running = false;
  }

  asio::awaitable<void> run();

 private:
  void handle(Msg& msg);
  void fatal(std::string text) {
    std::lock_guard guard(shared_->failure_lock);
    if (!shared_->failure) shared_->failure = std::move(text);
    stopped_ = true;
  }

  // Output
  void send_to_client(std::uint64_t client, const SharedFrame& bytes);
  void send_to_subscribers(std::uint32_t terminal, const gen::Frame& payload);
  void flush_terminal(std::uint32_t terminal);
  void flush_soon(std::uint32_t terminal);
  void flush_those_due(Clock::time_point now);
  void checksums();
  void stats();
  void broadcast(const gen::Frame& payload);
  void drop_client(std::uint64_t client);

  // Attachments
  void on_session(model::SessionItem& item);
  void on_render(detail::RenderMsg& msg);
  void on_attach_ended(detail::AttachEndedMsg& msg);
  void on_reattach(const detail::ReattachMsg& msg);
  void start_attach(std::uint32_t terminal);
  void unsubscribe(std::uint32_t terminal, std::uint64_t client);
  void attach_terminal(std::uint64_t client, std::uint32_t terminal);
  void detach_terminal(std::uint64_t client, std::uint32_t terminal);
  void resync_terminal(std::uint64_t client, std::uint32_t terminal);

  // Input
  void on_client_frame(std::uint64_t client, gen::Frame& frame);
  void input(std::uint64_t client, const gen::Input& input);
  std::string mutation_key(std::uint64_t client, std::optional<std::uint64_t> idempotency);
  // `failed` names the call in the warning when it fails.
  void queue_job(std::uint64_t client, std::function<void(TerminalBackend&)> job, std::string failed);

  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<JobQueue> jobs_;
  std::shared_ptr<TerminalBackend> backend_;
  HubConfig config_;
  topology::TopologyState topology_;
  std::unordered_map<std::uint32_t, TerminalEntry> terminals_;
  std::unordered_map<std::uint64_t, ClientEntry> clients_;
  // The backlog ticket of the headset frame being handled; input jobs made
  // of it hold it until their backend call is done.
  std::shared_ptr<detail::BacklogTicket> current_ticket_;
  std::uint64_t next_attach_generation_ = 1;
  std::uint64_t hub_keys_ = 0;
  bool topology_sent_ = false;
  bool stopped_ = false;
  // The earliest due flush of any terminal; max when none is due.
  Clock::time_point next_flush_ = Clock::time_point::max();
  const std::string run_tag_;
  std::minstd_rand rng_;
};

asio::awaitable<void> State::run() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  // When the timer may be due: a message taken while the task waits that
  // makes a flush due sooner, or stops the hub, wakes the task.
  Clock::time_point armed = Clock::time_point::max();
  mailbox_->wake = [&wake] { wake.cancel(); };
  mailbox_->take = [this, &wake, &armed](Msg& msg) {
    if (stopped_) return;
    handle(msg);
    if (stopped_ || next_flush_ < armed) wake.cancel();
  };
  struct Unhook {
    Mailbox& mailbox;
    ~Unhook() {
      mailbox.wake = nullptr;
      mailbox.take = nullptr;
    }
  } unhook{*mailbox_};

  // The flush has no period of its own: a terminal's change goes out at once
  // when the terminal sent nothing for a full flush interval, and otherwise
  // at the end of that interval (flush_soon).
  const Clock::duration periods[3] = {Clock::duration::zero(), config_.checksum_interval, config_.stats_interval};
  Clock::time_point due[3];
  const auto start = Clock::now();
  for (auto& d : due) d = start;  // the first ticks come at once

  while (!stopped_) {
    const auto now = Clock::now();
    due[0] = next_flush_;
    const bool ready[4] = {!mailbox_->queue.empty(), now >= due[0], now >= due[1], now >= due[2]};
    if (!ready[0] && !ready[1] && !ready[2] && !ready[3]) {
      armed = std::min({due[0], due[1], due[2]});
      wake.expires_at(armed);
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      armed = Clock::time_point::max();
      continue;
    }
    // Start at a random source and take the first ready one, so that none
    // is favoured.
    int source = static_cast<int>(rng_() % 4);
    while (!ready[source]) source = (source + 1) % 4;
    if (source == 0) {
      Msg msg = std::move(mailbox_->queue.front());
      mailbox_->queue.pop_front();
      handle(msg);
    } else {
      const int timer = source - 1;
      if (timer == 0) {
        flush_those_due(now);
      } else {
        // A late tick is not made up: the next one is a full period later.
        if (now - due[timer] > std::chrono::milliseconds(5)) due[timer] = now + periods[timer];
        else due[timer] += periods[timer];
        if (timer == 1) checksums();
        else stats();
      }
    }
    // Let posted messages reach the mailbox.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

void State::handle(Msg& msg) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, detail::SessionMsg>) {
          on_session(m.item);
        } else if constexpr (std::is_same_v<M, detail::RenderMsg>) {
          on_render(m);
        } else if constexpr (std::is_same_v<M, detail::AttachEndedMsg>) {
          on_attach_ended(m);
        } else if constexpr (std::is_same_v<M, detail::ReattachMsg>) {
          on_reattach(m);
        } else if constexpr (std::is_same_v<M, detail::JoinMsg>) {
          clients_.insert_or_assign(m.client, ClientEntry{m.name, std::move(m.queue), {}, 0, 0});
          if (topology_sent_) {
            gen::Frame frame;
            *frame.mutable_topology() = topology_.topology();
            send_to_client(m.client, encode(frame));
          }
        } else if constexpr (std::is_same_v<M, detail::LeaveMsg>) {
          auto it = clients_.find(m.client);
          if (it == clients_.end()) return;
          ClientEntry entry = std::move(it->second);
          clients_.erase(it);
          for (auto terminal : entry.subscribed) unsubscribe(terminal, m.client);
          // `entry` goes here and with it the queue's sending side.
        } else if constexpr (std::is_same_v<M, detail::FrameMsg>) {
          current_ticket_ = std::move(m.ticket);
          on_client_frame(m.client, m.frame);
          current_ticket_.reset();
        } else if constexpr (std::is_same_v<M, detail::StatusMsg>) {
          HubStatus status;
          status.session_name = backend_->session_name();
          for (const auto& [id, client] : clients_) status.headsets.push_back(client.name);
          for (const auto& [id, entry] : terminals_)
            if (entry.control) ++status.attached;
          status.screens = topology_.session().screens.size();
          m.reply.answer(std::move(status));
        }
      },
      msg);
}

// ---------------------------------------------------------------------------
// Output and back-pressure

void State::send_to_client(std::uint64_t client, const SharedFrame& bytes) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  auto& entry = it->second;
  const auto size = bytes->size();
  entry.bytes = size >= std::numeric_limits<std::uint32_t>::max() - entry.bytes
                    ? std::numeric_limits<std::uint32_t>::max()
                    : entry.bytes + static_cast<std::uint32_t>(size);
  if (entry.queue.sink->try_push(bytes) == PushResult::Ok) return;
  warn("headset is not keeping up; dropping it", {{"client", std::to_string(client)}});
  drop_client(client);
}

void State::drop_client(std::uint64_t client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  ClientEntry entry = std::move(it->second);
  clients_.erase(it);
  for (auto terminal : entry.subscribed) unsubscribe(terminal, client);
  // The queue ends after the frames already in it when `entry` goes.
}

void State::send_to_subscribers(std::uint32_t terminal, const gen::Frame& payload) {
  auto it = terminals_.find(terminal);
  if (it == terminals_.end()) return;
  const SharedFrame bytes = encode(payload);
  // A send can drop a client and change the set: send from a copy.
  const std::vector<std::uint64_t> subscribers(it->second.subscribers.begin(), it->second.subscribers.end());
  for (auto client : subscribers) send_to_client(client, bytes);
}

void State::flush_terminal(std::uint32_t terminal) {
  auto it = terminals_.find(terminal);
  if (it == terminals_.end()) return;
  it->second.flush_due.reset();
  if (!it->second.state.pending()) return;
  it->second.last_flush = Clock::now();
  ombrel::roadStamp("hub.rows-out");
  const auto frames = it->second.state.take_frames();
  const std::vector<std::uint64_t> subscribers(it->second.subscribers.begin(), it->second.subscribers.end());
  // Sending can drop a headset and with it this very entry: `it` is not
  // used past this point.
  for (const auto& frame : frames) {
    const SharedFrame bytes = encode(frame);
    const std::uint32_t rows = frame.has_rows() ? static_cast<std::uint32_t>(frame.rows().dirty_size()) : 0;
    for (auto client : subscribers) {
      if (rows) {
        auto c = clients_.find(client);
        if (c != clients_.end()) c->second.rows += rows;
      }
      send_to_client(client, bytes);
    }
  }
}

void State::flush_soon(std::uint32_t terminal) {
  auto it = terminals_.find(terminal);
  if (it == terminals_.end() || it->second.flush_due || !it->second.state.pending()) return;
  const auto last = it->second.last_flush;
  if (!last || Clock::now() - *last >= config_.flush_interval) {
    flush_terminal(terminal);
    return;
  }
  it->second.flush_due = *last + config_.flush_interval;
  next_flush_ = std::min(next_flush_, *it->second.flush_due);
}

void State::flush_those_due(Clock::time_point now) {
  next_flush_ = Clock::time_point::max();
  std::vector<std::uint32_t> due;
  for (const auto& [id, entry] : terminals_) {
    if (!entry.flush_due) continue;
    if (*entry.flush_due <= now) due.push_back(id);
    else next_flush_ = std::min(next_flush_, *entry.flush_due);
  }
  for (auto id : due) flush_terminal(id);
}

void State::checksums() {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : terminals_) ids.push_back(id);
  for (auto id : ids) {
    flush_terminal(id);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) continue;
    gen::Frame frame;
    auto* checksum = frame.mutable_checksum();
    checksum->set_terminal(id);
    checksum->set_generation(it->second.state.generation());
    checksum->set_sequence(it->second.state.sequence());
    checksum->set_fnv1a(it->second.state.checksum());
    send_to_subscribers(id, frame);
  }
}

void State::stats() {
  const double seconds = std::chrono::duration<double>(config_.stats_interval).count();
  const float elapsed = std::max(0.001f, static_cast<float>(seconds));
  auto rate = [&](std::uint32_t count) -> std::uint32_t {
    const float r = static_cast<float>(count) / elapsed;
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
  };
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : clients_) ids.push_back(id);
  for (auto id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    gen::Frame frame;
    auto* stats = frame.mutable_stats();
    stats->set_rows_per_second(rate(it->second.rows));
    stats->set_bytes_per_second(rate(it->second.bytes));
    stats->set_rtt_ms(0);
    it->second.rows = 0;
    it->second.bytes = 0;
    send_to_client(id, encode(frame));
  }
}

void State::broadcast(const gen::Frame& payload) {
  const SharedFrame bytes = encode(payload);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : clients_) ids.push_back(id);
  for (auto id : ids) send_to_client(id, bytes);
}

// ---------------------------------------------------------------------------
// Attachments

void State::on_session(model::SessionItem& item) {
  const bool changed = topology_.apply(item);
  if (!changed && topology_sent_) return;
  topology_sent_ = true;
  gen::Frame frame;
  *frame.mutable_topology() = topology_.topology();
  broadcast(frame);

  std::unordered_set<std::string> present;
  for (const auto& t : topology_.session().terminals) present.insert(t.id);
  std::vector<std::uint32_t> vanished;
  for (const auto& [id, entry] : terminals_)
    if (!present.contains(entry.backend_id)) vanished.push_back(id);
  for (auto id : vanished) {
    send_to_subscribers(id, attach_state(id, kClosed, "terminal closed"));
    auto it = terminals_.find(id);
    if (it == terminals_.end()) continue;
    TerminalEntry entry = std::move(it->second);
    terminals_.erase(it);
    if (entry.control) entry.control->control->send(AttachCtl{AttachCtl::Kind::Stop});
    for (auto client : entry.subscribers) {
      auto c = clients_.find(client);
      if (c != clients_.end()) c->second.subscribed.erase(id);
    }
  }
}

void State::start_attach(std::uint32_t terminal) {
  const std::uint64_t generation = next_attach_generation_++;
  auto it = terminals_.find(terminal);
  if (it == terminals_.end()) return;
  auto control = std::make_shared<AttachControl>();
  it->second.control.emplace(control);
  it->second.generation = generation;
  if (it->second.status != kReattaching) it->second.status = kAttaching;
  try {
    detail::spawn_thread("pelk-attach-" + std::to_string(terminal),
                         [terminal, id = it->second.backend_id, generation, control, backend = backend_,
                          mailbox = mailbox_] { attach_loop(terminal, id, generation, control, backend, mailbox); });
  } catch (const std::exception& e) {
    it->second.control.reset();
    fatal(std::string("spawn attach thread: ") + e.what());
  }
}

void State::on_render(detail::RenderMsg& msg) {
  auto it = terminals_.find(msg.terminal);
  if (it == terminals_.end() || it->second.generation != msg.generation) return;
  it->second.state.apply(msg.item);
  if (it->second.status != kAttached && it->second.state.ready()) {
    it->second.status = kAttached;
    flush_terminal(msg.terminal);
    send_to_subscribers(msg.terminal, attach_state(msg.terminal, kAttached, ""));
    return;
  }
  flush_soon(msg.terminal);
}

void State::on_attach_ended(detail::AttachEndedMsg& msg) {
  auto it = terminals_.find(msg.terminal);
  if (it == terminals_.end() || it->second.generation != msg.generation) return;
  it->second.control.reset();
  if (it->second.subscribers.empty()) return;
  if (topology_sent_ && !topology_.has_terminal(it->second.backend_id)) {
    it->second.status = kClosed;
    send_to_subscribers(msg.terminal, attach_state(msg.terminal, kClosed, msg.message));
    return;
  }
  emit(Level::Information, "attach stream ended; reattaching",
       {{"terminal", std::to_string(msg.terminal)}, {"reason", msg.message}});
  it->second.status = kReattaching;
  const std::uint32_t terminal = msg.terminal;
  const std::uint64_t generation = msg.generation;
  send_to_subscribers(terminal, attach_state(terminal, kReattaching, msg.message));
  auto timer = std::make_shared<asio::steady_timer>(*mailbox_->strand, config_.reattach_delay);
  timer->async_wait([timer, mailbox = std::weak_ptr<Mailbox>(mailbox_), terminal, generation](boost::system::error_code) {
    if (auto mb = mailbox.lock()) mb->post(detail::ReattachMsg{terminal, generation});
  });
}

void State::on_reattach(const detail::ReattachMsg& msg) {
  auto it = terminals_.find(msg.terminal);
  if (it == terminals_.end() || it->second.generation != msg.generation || it->second.control ||
      it->second.subscribers.empty())
    return;
  start_attach(msg.terminal);
}

void State::unsubscribe(std::uint32_t terminal, std::uint64_t client) {
  auto it = terminals_.find(terminal);
  if (it == terminals_.end()) return;
  it->second.subscribers.erase(client);
  if (!it->second.subscribers.empty()) return;
  if (it->second.control) it->second.control->control->send(AttachCtl{AttachCtl::Kind::Stop});
  terminals_.erase(it);
}

void State::attach_terminal(std::uint64_t client, std::uint32_t terminal) {
  auto c = clients_.find(client);
  if (c == clients_.end()) return;
  const std::string* backend_id = topology_.ids().lookup(terminal);
  if (!backend_id) {
    send_to_client(client, encode(attach_state(terminal, kUnknownTerminal, "unknown terminal")));
    return;
  }
  c->second.subscribed.insert(terminal);
  auto it = terminals_.find(terminal);
  if (it == terminals_.end())
    it = terminals_.emplace(terminal, TerminalEntry{std::nullopt, *backend_id, terminal::TerminalState(terminal), {}, 0,
                                                    kAttaching})
             .first;
  it->second.subscribers.insert(client);
  if (!it->second.control && it->second.status != kReattaching) {
    start_attach(terminal);
    if (stopped_) return;
  }
  it = terminals_.find(terminal);
  if (it == terminals_.end()) return;
  const std::uint32_t status = it->second.status;
  if (status == kAttached) {
    flush_terminal(terminal);
    it = terminals_.find(terminal);
    if (it == terminals_.end() || !clients_.contains(client)) return;
    for (const auto& frame : it->second.state.snapshot_frames()) {
      send_to_client(client, encode(frame));
      if (!clients_.contains(client)) return;
    }
  }
  send_to_client(client, encode(attach_state(terminal, status, "")));
}

void State::detach_terminal(std::uint64_t client, std::uint32_t terminal) {
  auto c = clients_.find(client);
  if (c != clients_.end()) c->second.subscribed.erase(terminal);
  unsubscribe(terminal, client);
}

void State::resync_terminal(std::uint64_t client, std::uint32_t terminal) {
  flush_terminal(terminal);
  auto it = terminals_.find(terminal);
  if (it == terminals_.end() || !it->second.subscribers.contains(client)) return;
  for (const auto& frame : it->second.state.snapshot_frames()) {
    send_to_client(client, encode(frame));
    if (!clients_.contains(client)) return;
  }
}

// ---------------------------------------------------------------------------
// Input

std::string State::mutation_key(std::uint64_t client, std::optional<std::uint64_t> idempotency) {
  auto c = clients_.find(client);
  const std::string& name = c == clients_.end() ? std::string("anon") : c->second.name;
  std::string kept;
  for (char ch : name) {
    if (kept.size() >= 24) break;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) kept.push_back(ch);
  }
  if (idempotency && *idempotency != 0) return "pelk-" + kept + "-" + std::to_string(*idempotency);
  ++hub_keys_;
  return "pelk-" + kept + "-hub" + std::to_string(::getpid()) + "r" + run_tag_ + "-" + std::to_string(hub_keys_);
}

void State::queue_job(std::uint64_t, std::function<void(TerminalBackend&)> job, std::string failed) {
  // The frame stays in its headset's backlog until the call is done, so a
  // headset's waiting input is bounded by its sender pausing, never dropped.
  // A backend that can start the call without waiting gets it here and now,
  // in the order the frames came; otherwise the input thread makes it.
  auto finished = [ticket = current_ticket_, failed](const backend::Done& done) {
    if (!done) warn(failed, {{"error", done.error().message()}});
  };
  if (backend_->start_call(job, std::move(finished))) return;
  jobs_->push([job = std::move(job), backend = backend_, ticket = current_ticket_] { job(*backend); });
}

void State::input(std::uint64_t client, const gen::Input& in) {
  ombrel::roadStamp("hub.input");
  const std::string* id = topology_.ids().lookup(in.terminal());
  if (!id) return;
  std::string terminal = *id;
  std::string key = mutation_key(client, in.idempotency());
  auto report = [](const backend::Done& done) {
    if (!done) warn("input failed", {{"error", done.error().message()}});
  };
  if (!in.text().empty()) {
    queue_job(client, [terminal, text = in.text(), key, report](TerminalBackend& b) { report(b.write(terminal, text, key)); },
              "input failed");
  } else if (in.keys_size() > 0) {
    std::vector<std::string> chords;
    chords.reserve(static_cast<std::size_t>(in.keys_size()));
    for (const auto& press : in.keys()) chords.push_back(key_chord(press.key(), press.mods()));
    queue_job(
        client, [terminal, chords = std::move(chords), key, report](TerminalBackend& b) { report(b.keys(terminal, chords, key)); },
        "input failed");
  } else if (in.has_mouse()) {
    const auto& m = in.mouse();
    backend::MouseInput mouse;
    switch (m.action()) {
      case 0: mouse.action = backend::MouseAction::Down; break;
      case 1: mouse.action = backend::MouseAction::Up; break;
      case 2: mouse.action = backend::MouseAction::Move; break;
      default: mouse.action = backend::MouseAction::Wheel; break;
    }
    if (mouse.action == backend::MouseAction::Down || mouse.action == backend::MouseAction::Up)
      mouse.button = m.button() == 1 ? backend::MouseButton::Middle
                     : m.button() == 2 ? backend::MouseButton::Right
                                       : backend::MouseButton::Left;
    mouse.row = static_cast<std::uint16_t>(std::min<std::uint32_t>(m.row(), 65535));
    mouse.column = static_cast<std::uint16_t>(std::min<std::uint32_t>(m.col(), 65535));
    if (m.mods() & 1) mouse.modifiers.push_back(backend::Modifier::Shift);
    if (m.mods() & 2) mouse.modifiers.push_back(backend::Modifier::Control);
    if (m.mods() & 4) mouse.modifiers.push_back(backend::Modifier::Alt);
    if (m.mods() & 8) mouse.modifiers.push_back(backend::Modifier::Meta);
    if (mouse.action == backend::MouseAction::Wheel) {
      if (m.dx() != 0) mouse.delta_columns = m.dx();
      mouse.delta_rows = m.dy();
    }
    queue_job(client, [terminal, mouse, key, report](TerminalBackend& b) { report(b.mouse(terminal, mouse, key)); },
              "input failed");
  }
}

void State::on_client_frame(std::uint64_t client, gen::Frame& frame) {
  switch (frame.payload_case()) {
    case gen::Frame::kInput:
      input(client, frame.input());
      break;
    case gen::Frame::kResize: {
      auto it = terminals_.find(frame.resize().terminal());
      if (it == terminals_.end() || !it->second.control) break;
      auto clamp = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(v, 1, 1000)); };
      it->second.control->control->send(
          AttachCtl{AttachCtl::Kind::Resize, clamp(frame.resize().cols()), clamp(frame.resize().rows())});
      break;
    }
    case gen::Frame::kFocusDirection: {
      const std::string* screen = topology_.ids().lookup(frame.focus_direction().screen());
      if (!screen) break;
      auto path = topology_.focused_pane(*screen);
      if (!path) break;
      std::string key = mutation_key(client, std::nullopt);
      const std::int32_t raw = frame.focus_direction().direction();
      const auto value = std::min<std::uint32_t>(static_cast<std::uint32_t>(raw), 3);
      const auto direction = value == 0   ? backend::PaneDirection::Left
                             : value == 1 ? backend::PaneDirection::Right
                             : value == 2 ? backend::PaneDirection::Up
                                          : backend::PaneDirection::Down;
      queue_job(client, [path = *path, direction, key](TerminalBackend& b) {
        if (auto done = b.focus_direction(path, direction, key); !done)
          warn("focus direction failed", {{"error", done.error().message()}});
      }, "focus direction failed");
      break;
    }
    case gen::Frame::kFocusPane: {
      const std::string* pane = topology_.ids().lookup(frame.focus_pane().pane());
      if (!pane) break;
      auto path = topology_.pane_path(*pane);
      if (!path) break;
      std::string key = mutation_key(client, std::nullopt);
      queue_job(client, [path = *path, key](TerminalBackend& b) {
        if (auto done = b.focus_pane(path, key); !done) warn("focus pane failed", {{"error", done.error().message()}});
      }, "focus pane failed");
      break;
    }
    case gen::Frame::kFocusTab: {
      const std::string* tab = topology_.ids().lookup(frame.focus_tab().tab());
      if (!tab) break;
      const auto& tabs = topology_.session().tabs;
      auto doc = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == *tab; });
      if (doc == tabs.end()) break;
      auto path = topology_.pane_path(doc->pane_id);
      if (!path) break;
      std::string key = mutation_key(client, std::nullopt);
      queue_job(client, [path = *path, tab = *tab, key](TerminalBackend& b) {
        if (auto done = b.focus_tab(path, tab, key); !done) warn("focus tab failed", {{"error", done.error().message()}});
      }, "focus tab failed");
      break;
    }
    case gen::Frame::kPing: {
      if (!clients_.contains(client)) break;
      gen::Frame pong;
      pong.mutable_pong()->set_nonce(frame.ping().nonce());
      pong.mutable_pong()->set_sent_ns(frame.ping().sent_ns());
      send_to_client(client, encode(pong));
      break;
    }
    case gen::Frame::kAttachTerminal:
      attach_terminal(client, frame.attach_terminal().terminal());
      break;
    case gen::Frame::kDetachTerminal:
      detach_terminal(client, frame.detach_terminal().terminal());
      break;
    case gen::Frame::kResyncTerminal:
      resync_terminal(client, frame.resync_terminal().terminal());
      break;
    default:
      break;  // host-to-headset arms, hello, bye, no payload: ignored
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

ClientSender::ClientSender(std::shared_ptr<detail::Shared> shared, std::uint64_t client)
    : shared_(std::move(shared)), client_(client) {}

ClientSender::ClientSender(ClientSender&& other) noexcept
    : shared_(std::move(other.shared_)), client_(other.client_), backlog_(other.backlog_) {}

ClientSender& ClientSender::operator=(ClientSender&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->mailbox->post(detail::LeaveMsg{client_});
    shared_ = std::move(other.shared_);
    client_ = other.client_;
    backlog_ = other.backlog_;
  }
  return *this;
}

ClientSender::~ClientSender() {
  if (shared_) shared_->mailbox->post(detail::LeaveMsg{client_});
}

void ClientSender::send(gen::Frame frame) {
  if (shared_)
    shared_->mailbox->post(
        detail::FrameMsg{client_, std::move(frame), std::make_shared<detail::BacklogTicket>(backlog_)});
}

Result<Hub, std::string> Hub::start(asio::any_io_executor executor, std::shared_ptr<TerminalBackend> backend,
                                    HubConfig config) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<detail::Shared>();
  shared->mailbox = std::make_shared<Mailbox>(strand);
  shared->session_name = backend->session_name();

  try {
    detail::spawn_thread("pelk-events", [backend, mailbox = shared->mailbox] { events_loop(backend, mailbox); });
  } catch (const std::exception& e) {
    shared->mailbox->close();
    shared->running = false;
    return fail(std::string("spawn events thread: ") + e.what());
  }
  auto jobs = std::make_shared<JobQueue>();
  try {
    detail::spawn_thread("pelk-input", [jobs] { input_loop(jobs); });
  } catch (const std::exception& e) {
    shared->mailbox->close();  // the events thread ends at its next poll
    shared->running = false;
    return fail(std::string("spawn input thread: ") + e.what());
  }

  auto state = std::make_shared<State>(shared, jobs, std::move(backend), config);
  asio::co_spawn(strand, [state]() -> asio::awaitable<void> { co_await state->run(); }, asio::detached);
  return Hub(shared);
}

std::pair<ClientSender, std::uint64_t> Hub::join_sink(const std::string& name, std::shared_ptr<FrameSink> sink) {
  const std::uint64_t client = shared_->next_client.fetch_add(1);
  shared_->mailbox->post(detail::JoinMsg{client, name, detail::SinkOwner(std::move(sink))});
  return {ClientSender(shared_, client), client};
}

Joined Hub::join(const std::string& name, std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc bounded channel requires buffer > 0");
  auto queue = std::make_shared<FrameQueue>(capacity);
  auto [sender, client] = join_sink(name, queue);
  return Joined{std::move(queue), std::move(sender), client};
}

asio::awaitable<HubStatus> Hub::status() const {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<detail::StatusChannel>(executor, 1);
  if (!shared_->mailbox->post(detail::StatusMsg{detail::StatusReply(channel)})) co_return HubStatus{};
  auto [ec, status] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return HubStatus{};
  co_return status;
}

const std::string& Hub::session_name() const { return shared_->session_name; }

bool Hub::running() const { return shared_->running.load(); }

std::optional<std::string> Hub::failure() const {
  std::lock_guard guard(shared_->failure_lock);
  return shared_->failure;
}

}  // namespace pelk_bridge::hub
