#pragma once
// The terminal hub: one view of the multiplexer session (topology and the
// rendered terminals headsets watch), fed by a TerminalBackend, served to any
// number of headsets.
//
// The hub is an actor: all its state belongs to one task on the caller's
// Asio runtime (the sync worker's io_context), which takes messages from one
// unbounded mailbox and three timers (flush, checksum, statistics). A
// terminal's change goes to its headsets at once when the terminal sent
// nothing for a full flush interval; changes within the interval after a
// flush are coalesced and go at its end. Whatever
// could block runs on threads that only post messages: "pelk-events" (the
// session event stream), "pelk-attach-<wire id>" (one per attached terminal)
// and "pelk-input" (backend calls for headset input, one at a time in
// arrival order). Each headset gets a bounded queue of encoded frames; a
// headset whose queue is full is dropped on the spot.
//
// The hub has no stop operation: when its runtime is shut down the task and
// its state go, the input thread ends after its current job, attach threads
// release their attachments, every headset queue ends after the frames in it,
// and the events thread ends within about 250 ms.
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/hub/backend.hpp"
#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/protocol/result.hpp"

namespace pelk_bridge::hub {

// One complete encoded headset terminal frame, shared by every queue it
// sits in.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Encodes a frame once, with the routing ids of its payload.
SharedFrame encode(const pelk_proto::generated::Frame& frame);

enum class PushResult { Ok, Full, Closed };

// The hub's side of a headset's frame queue. try_push never waits.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual PushResult try_push(SharedFrame frame) = 0;
  // Ends the queue after the frames already in it.
  virtual void close() = 0;
};

// Bytes of frames a headset may have waiting before it counts as not
// keeping up.
inline constexpr std::size_t kMaxQueuedBytes = 8u * 1024u * 1024u;

// A frame queue bounded by frames and by bytes, whose reader is a thread or
// a test.
class FrameQueue : public FrameSink {
 public:
  explicit FrameQueue(std::size_t capacity, std::size_t max_bytes = kMaxQueuedBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}
  PushResult try_push(SharedFrame frame) override;
  void close() override;
  // The next frame within `timeout`; none on time-out or once the queue ended.
  std::optional<SharedFrame> pop_for(std::chrono::steady_clock::duration timeout);
  std::optional<SharedFrame> try_pop();
  // Closed and empty.
  bool ended();
  std::size_t size();

 private:
  const std::size_t capacity_;
  const std::size_t max_bytes_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<SharedFrame> frames_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

struct HubConfig {
  std::chrono::steady_clock::duration flush_interval = std::chrono::milliseconds(16);
  std::chrono::steady_clock::duration checksum_interval = std::chrono::seconds(2);
  std::chrono::steady_clock::duration stats_interval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration reattach_delay = std::chrono::milliseconds(500);
};

struct HubStatus {
  std::string session_name;
  std::vector<std::string> headsets;
  std::uint64_t attached = 0;
  std::uint64_t screens = 0;
};

// Frames one headset may have on their way through the hub (its input jobs
// waiting on the input thread included) before its reader waits for room.
inline constexpr std::size_t kInputJobsPerHeadset = 1024;

// A headset's frames on their way through the hub: counted when sent, let go
// once the hub has handled them (an input frame once its backend call is
// done). The sync host stops reading a headset while its backlog is at the
// bound and goes on when there is room again.
class InputBacklog {
 public:
  std::size_t pending() const { return pending_.load(); }
  bool has_room() const { return pending() < kInputJobsPerHeadset; }
  // Called, from any thread, each time a frame is let go below the bound.
  void on_room(std::function<void()> handler);
  void add() { ++pending_; }
  void done();

 private:
  std::atomic<std::size_t> pending_{0};
  std::mutex lock_;
  std::function<void()> on_room_;
};

// Diagnostics of the hub: levelled events with a message and named fields.
// Nothing is shown unless a sink is installed.
enum class Level { Warning, Information };
using Fields = std::vector<std::pair<std::string, std::string>>;
using DiagnosticSink = std::function<void(Level, std::string_view message, const Fields& fields)>;
void set_diagnostic_sink(DiagnosticSink sink);

// "ctrl+", "alt+" (alt or meta), "shift+" in that order, then the key in
// lower case: ("C", 2) → "ctrl+c".
std::string key_chord(std::string_view key, std::uint32_t mods);

namespace detail {
struct Shared;
// Starts a named thread; replaced by tests to make starting fail.
extern std::function<void(std::string name, std::function<void()> body)> spawn_thread;
}  // namespace detail

// Posts one headset's frames into the hub; destroying it tells the hub that
// the headset left.
class ClientSender {
 public:
  ClientSender(std::shared_ptr<detail::Shared> shared, std::uint64_t client);
  ClientSender(ClientSender&& other) noexcept;
  ClientSender& operator=(ClientSender&& other) noexcept;
  ClientSender(const ClientSender&) = delete;
  ~ClientSender();
  // Never waits; dropped without notice when the hub has stopped. The
  // backlog tells the sender when to pause.
  void send(pelk_proto::generated::Frame frame);
  std::uint64_t client() const { return client_; }
  const std::shared_ptr<InputBacklog>& backlog() const { return backlog_; }

 private:
  std::shared_ptr<detail::Shared> shared_;
  std::uint64_t client_ = 0;
  std::shared_ptr<InputBacklog> backlog_ = std::make_shared<InputBacklog>();
};

struct Joined {
  std::shared_ptr<FrameQueue> queue;
  ClientSender sender;
  std::uint64_t client = 0;
};

class Hub {
 public:
  // Starts the events and input threads and the hub task on `executor`.
  // Fails (without ending the process) when a thread cannot be started.
  static Result<Hub, std::string> start(boost::asio::any_io_executor executor,
                                        std::shared_ptr<backend::TerminalBackend> backend, HubConfig config);

  // Joins a headset with a frame queue of `capacity` frames (at least 1).
  Joined join(const std::string& name, std::size_t capacity);
  // Joins a headset whose frames go to `sink`.
  std::pair<ClientSender, std::uint64_t> join_sink(const std::string& name, std::shared_ptr<FrameSink> sink);
  // The summary; the empty status once the hub has stopped.
  boost::asio::awaitable<HubStatus> status() const;

  const std::string& session_name() const;
  // Whether the hub task still runs, and why it ended when it ended by a
  // fault ("spawn attach thread: ...").
  bool running() const;
  std::optional<std::string> failure() const;

 private:
  explicit Hub(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace pelk_bridge::hub
