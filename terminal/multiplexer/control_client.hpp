#pragma once
// One long-lived tmux control-mode client per tmux session.
//
// Commands go to the client's standard input as lines; its output brings back
// each command's result between guard lines (%begin / %end or %error), the
// output of every pane and notices that the session's structure changed.
// Replies are matched to commands by order. Pane output is scanned for
// terminal queries (answered by `Passthrough`), kitty graphics commands and
// notifications; what is found goes out as `Notice`s on one unbounded channel
// shared by all clients.
#include <boost/asio.hpp>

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

#include "terminal/multiplexer/channel.hpp"
#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/pane_scanners.hpp"

namespace pelk_tmux::control {

// What a client's reader yields to the pane output loop.
struct Notice {
  enum class Kind { Output, Placement, Refresh, Exited };
  Kind kind = Kind::Refresh;
  std::uint32_t session = 0;
  // Output:
  std::uint32_t pane = 0;
  std::string replies;  // answers to terminal queries found in the output (often empty)
  std::vector<kitty::Packet> graphics;
  std::vector<notifications::Notification> notifications;
  // Placement:
  std::optional<control::Placement> placement;

  static Notice refresh() { return Notice{}; }
  static Notice exited(std::uint32_t session) {
    Notice n;
    n.kind = Kind::Exited;
    n.session = session;
    return n;
  }
};

using NoticeSender = chan::Sender<Notice>;
using NoticeReceiver = chan::Receiver<Notice>;

// Scanner state for terminal queries wrapped in tmux's passthrough
// (ESC P tmux; ... ESC \), one per pane.
struct Passthrough {
  enum class Phase { ground, prefix, body };
  Phase phase = Phase::ground;
  int index = 0;       // prefix: the next prefix byte to match (1..6)
  int body_state = 0;  // body: 0..5
  std::string reply;   // chosen by a completed query
  bool escape = false; // the previous body byte was ESC

  bool ground() const { return phase == Phase::ground; }

  // The answers to the queries completed in `data` (escaped pane output), in
  // order; updates `state`.
  static std::string replies(Passthrough& state, std::string_view data);
};

// Primary device attributes and device status answers.
inline constexpr std::string_view kAttributesReply = "\x1b[?1;2c";
inline constexpr std::string_view kStatusReply = "\x1b[0n";

// (pane number, escaped data) of a %output or %extended-output line.
std::optional<std::pair<std::uint32_t, std::string_view>> pane_output(std::string_view line);
// Refresh for the notices that announce a change of structure.
std::optional<Notice> notice(std::string_view line);

// The text every command of a gone client fails with.
inline constexpr const char* kClientExited = "the tmux control client exited";

// What a client carries: a session's pane output and notices (with the
// commands of whoever uses it), or commands alone. tmux writes a client's
// command replies after every piece of pane output it queued for that client
// before them. A commands-only client hands on nothing it reads; its user
// turns the panes off for it (`pane_output_off`), so that its replies do not
// wait behind a busy pane's output. (tmux's "no-output" flag would do the
// same, but a client with it makes tmux read panes on however far the other
// control clients fall behind, keeping their output in memory.)
enum class Carries { OutputAndCommands, CommandsOnly };

// `refresh-client` turning these panes' output off for the client that runs it.
Cmd pane_output_off(const std::vector<std::uint32_t>& panes);

// A pane's live screen as ombrel-tmux pushes it to a client that asked for it
// (after the pane's output has been parsed, at most one per 16 ms per pane,
// with a last push after the last output): the probe format expanded as
// `display-message -p` prints it, and the visible rows as `capture-pane -p -e
// -N` prints them.
struct PushedScreen {
  std::uint32_t pane = 0;
  std::string probe;
  Lines rows;
};
using ScreenSink = std::function<void(PushedScreen)>;

// `refresh-client` asking for (or no longer for) a pane's screen pushes to
// the client that runs it, each with `format` expanded.
Cmd screen_push_on(std::uint32_t pane, const std::string& format);
Cmd screen_push_off(std::uint32_t pane);
// Whether a `list-commands refresh-client` usage line offers screen pushes.
bool usage_has_screen_push(const Lines& lines);
// (pane, rows) of the line that starts a screen push; its probe line and rows follow.
std::optional<std::pair<std::uint32_t, std::size_t>> screen_push_header(std::string_view line);

class Control {
 public:
  // Starts `tmux -C attach-session -t $<session>` with its reader and writer
  // tasks on `executor` (the terminal runtime). A commands-only client hands
  // on no notices.
  static Result<Control> spawn(asio::any_io_executor executor, const Tmux& tmux, std::uint32_t session,
                               NoticeSender notices, Carries carries = Carries::OutputAndCommands);

  // Runs one command through this client. The command is queued when run is
  // called (so calls are written in call order); the awaitable then waits for
  // its reply, with no time limit.
  asio::awaitable<LinesResult> run(const Cmd& command) const;

  // True once the client's writer has ended (its command channel is closed)
  // or its output has ended, so that a dead client is replaced even while its
  // session lives on.
  bool is_closed() const;
  // Where this client's screen pushes go from now on (none before this is set).
  void set_screen_sink(ScreenSink sink) const;
  std::uint32_t session() const { return session_; }
  pid_t pid() const { return pid_; }
  // Distinct for every client this process spawned (pids can come back).
  std::uint64_t serial() const { return serial_; }

 private:
  struct Request {
    std::string line;
    chan::Sender<LinesResult> slot;
  };
  struct Pending {
    std::mutex mutex;
    std::deque<chan::Sender<LinesResult>> slots;
    bool closed = false;
    std::shared_ptr<const ScreenSink> screens;
  };
  Control(asio::any_io_executor executor, chan::Sender<Request> commands, std::shared_ptr<Pending> pending,
          std::uint32_t session, pid_t pid)
      : executor_(std::move(executor)),
        commands_(std::move(commands)),
        pending_(std::move(pending)),
        session_(session),
        pid_(pid),
        serial_(next_serial()) {}
  static std::uint64_t next_serial();
  const asio::any_io_executor& commands_executor() const { return executor_; }

  static asio::awaitable<LinesResult> await_reply(std::optional<chan::Receiver<LinesResult>> answer);
  static asio::awaitable<void> writer(asio::local::stream_protocol::socket input, std::shared_ptr<Pending> pending,
                                     chan::Receiver<Request> requests, chan::Receiver<bool> attached);
  static asio::awaitable<void> reader(std::unique_ptr<process::Child> child, std::shared_ptr<Pending> pending,
                                      std::optional<NoticeSender> notices, std::uint32_t session,
                                      chan::Sender<bool> attached);

  asio::any_io_executor executor_;
  chan::Sender<Request> commands_;
  std::shared_ptr<Pending> pending_;
  std::uint32_t session_;
  pid_t pid_;
  std::uint64_t serial_;
};

// Runs `command` through `client` when it is live, otherwise as a one-shot
// child. When the client ends before it answered, the command is run again as
// a one-shot child only if its line was never written to the client, so that
// no command is carried out twice.
asio::awaitable<LinesResult> run_with_fallback(std::optional<Control> client, Tmux tmux, Cmd command);

// Runs two commands the same way, both lines handed to the client before the
// first reply is awaited: tmux runs them back to back and their replies come
// in one round trip.
asio::awaitable<std::pair<LinesResult, LinesResult>> run_pair_with_fallback(std::optional<Control> client, Tmux tmux,
                                                                            Cmd first, Cmd second);

}  // namespace pelk_tmux::control
