#include "terminal/multiplexer/control_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <unordered_map>

#include "platform/road_stamps.hpp"
#include "terminal/multiplexer/numbers.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::control {

namespace {

constexpr unsigned char ESC = 0x1B;
// Bytes asked for in each read of a client's output.
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::array<unsigned char, 7> kPrefix = {ESC, 'P', 't', 'm', 'u', 'x', ';'};

bool own_block(std::string_view guard) {
  auto sp = guard.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? guard : guard.substr(sp + 1);
  auto n = parse_u32(last);
  return n && (*n % 2 == 1);
}

std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string Passthrough::replies(Passthrough& s, std::string_view data) {
  std::string result;
  // On the ground only an ESC (escaped as \033) starts anything.
  if (s.phase == Phase::ground && data.find("\\033") == std::string_view::npos) return result;
  decode_escaped(data, [&](unsigned char c) {
    if (c == 0x18 || c == 0x1A) {
      s.phase = Phase::ground;
      return;
    }
    switch (s.phase) {
      case Phase::ground:
        if (c == ESC) {
          s.phase = Phase::prefix;
          s.index = 1;
        }
        break;
      case Phase::prefix:
        if (c == kPrefix[s.index]) {
          if (s.index == 6) {
            s.phase = Phase::body;
            s.body_state = 0;
            s.escape = false;
          } else {
            ++s.index;
          }
        } else if (c == ESC) {
          s.index = 1;
        } else {
          s.phase = Phase::ground;
        }
        break;
      case Phase::body:
        if (s.escape) {
          s.escape = false;
          if (c == ESC) {
            s.body_state = 1;
          } else if (c == 'P') {
            s.phase = Phase::prefix;
            s.index = 2;
          } else if (c == '\\') {
            if (s.body_state == 5) result += s.reply;
            s.phase = Phase::ground;
          } else {
            s.phase = Phase::ground;
          }
          break;
        }
        if (c == ESC) {
          s.escape = true;
          break;
        }
        if (s.body_state == 1 && c == '[') {
          s.body_state = 2;
        } else if (s.body_state == 2 && c == '0') {
          s.body_state = 4;
        } else if (s.body_state == 2 && c == '5') {
          s.body_state = 3;
        } else if ((s.body_state == 2 || s.body_state == 4) && c == 'c') {
          s.body_state = 5;
          s.reply = std::string(kAttributesReply);
        } else if (s.body_state == 3 && c == 'n') {
          s.body_state = 5;
          s.reply = std::string(kStatusReply);
        } else {
          s.body_state = 0;
        }
        break;
    }
  });
  if (s.phase == Phase::ground) {
    s.index = 0;
    s.body_state = 0;
    s.escape = false;
  }
  return result;
}

std::optional<std::pair<std::uint32_t, std::string_view>> pane_output(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  std::string_view first = line.substr(0, sp1);
  std::string_view after = line.substr(sp1 + 1);
  auto sp2 = after.find(' ');
  std::string_view second = sp2 == std::string_view::npos ? after : after.substr(0, sp2);
  std::string_view rest = sp2 == std::string_view::npos ? std::string_view() : after.substr(sp2 + 1);
  std::string_view data;
  if (first == "%output") {
    data = rest;
  } else if (first == "%extended-output") {
    auto sep = rest.find(" : ");
    if (sep == std::string_view::npos) return std::nullopt;
    data = rest.substr(sep + 3);
  } else {
    return std::nullopt;
  }
  if (!second.starts_with('%')) return std::nullopt;
  auto pane = parse_u32(second.substr(1));
  if (!pane) return std::nullopt;
  return std::make_pair(*pane, data);
}

std::optional<Notice> notice(std::string_view line) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "%window-add",          "%window-close",          "%layout-change",         "%window-renamed",
      "%session-changed",     "%session-renamed",       "%sessions-changed",      "%pane-mode-changed",
      "%unlinked-window-add", "%window-pane-changed",   "%unlinked-window-close", "%session-window-changed",
      "%client-session-changed", "%unlinked-window-renamed"};
  std::string_view word = line.substr(0, line.find(' '));
  for (auto n : kNames) {
    if (word == n) return Notice::refresh();
  }
  return std::nullopt;
}

Result<Control> Control::spawn(asio::any_io_executor executor, const Tmux& tmux, std::uint32_t session,
                               NoticeSender notices, Carries carries) {
  process::Spec spec = tmux.command();
  spec.args.push_back("-C");
  spec.args.push_back("attach-session");
  spec.args.push_back("-t");
  spec.args.push_back("$" + std::to_string(session));
  std::error_code ec;
  auto child = process::Child::spawn(executor, spec, process::Stdio::piped, process::Stdio::piped,
                                     process::Stdio::null, ec);
  if (!child) return TmuxError::unavailable(tmux.executable.string() + ": " + ec.message());
  auto pending = std::make_shared<Pending>();
  auto [sender, receiver] = chan::make_channel<Request>(executor);
  auto [attachedTx, attachedRx] = chan::make_channel<bool>(executor);
  pid_t pid = child->pid();
  asio::local::stream_protocol::socket input = std::move(*child->in());
  child->in().reset();
  asio::co_spawn(executor, writer(std::move(input), pending, std::move(receiver), std::move(attachedRx)),
                 asio::detached);
  std::optional<NoticeSender> handed;
  if (carries == Carries::OutputAndCommands) handed = std::move(notices);
  asio::co_spawn(executor, reader(std::move(child), pending, std::move(handed), session, std::move(attachedTx)),
                 asio::detached);
  return Control(executor, std::move(sender), std::move(pending), session, pid);
}

Cmd pane_output_off(const std::vector<std::uint32_t>& panes) {
  Cmd cmd("refresh-client");
  for (auto pane : panes) cmd.args({"-A", "%" + std::to_string(pane) + ":off"});
  return cmd;
}

Cmd screen_push_on(std::uint32_t pane, const std::string& format) {
  return Cmd("refresh-client").args({"-A", "%" + std::to_string(pane) + ":screen:" + format});
}

Cmd screen_push_off(std::uint32_t pane) {
  return Cmd("refresh-client").args({"-A", "%" + std::to_string(pane) + ":noscreen"});
}

bool usage_has_screen_push(const Lines& lines) {
  for (const auto& line : lines)
    if (line.starts_with("refresh-client") && line.find("pane:screen:format") != std::string::npos) return true;
  return false;
}

std::optional<std::pair<std::uint32_t, std::size_t>> screen_push_header(std::string_view line) {
  constexpr std::string_view kWord = "%ombrel-screen %";
  if (!line.starts_with(kWord)) return std::nullopt;
  std::string_view rest = line.substr(kWord.size());
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto pane = parse_u32(rest.substr(0, sp));
  auto rows = parse_u32(rest.substr(sp + 1));
  if (!pane || !rows) return std::nullopt;
  return std::make_pair(*pane, static_cast<std::size_t>(*rows));
}

std::uint64_t Control::next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

void Control::set_screen_sink(ScreenSink sink) const {
  std::lock_guard lock(pending_->mutex);
  pending_->screens = std::make_shared<const ScreenSink>(std::move(sink));
}

bool Control::is_closed() const {
  if (commands_.closed()) return true;
  std::lock_guard lock(pending_->mutex);
  return pending_->closed;
}

asio::awaitable<LinesResult> Control::run(const Cmd& command) const {
  auto [slot, answer] = chan::make_channel<LinesResult>(commands_executor());
  if (!commands_.send(Request{command.line(), std::move(slot)})) return await_reply(std::nullopt);
  return await_reply(std::move(answer));
}

asio::awaitable<LinesResult> Control::await_reply(std::optional<chan::Receiver<LinesResult>> answer) {
  if (!answer) co_return TmuxError::unavailable(kClientExited);
  auto reply = co_await answer->recv();
  // A slot dropped without an answer belonged to a line that was never written.
  if (!reply) co_return TmuxError::unavailable(kClientExited);
  co_return std::move(*reply);
}

asio::awaitable<void> Control::writer(asio::local::stream_protocol::socket input, std::shared_ptr<Pending> pending,
                                      chan::Receiver<Request> requests, chan::Receiver<bool> attached) {
  // tmux reads a control client's input as soon as the client has identified
  // itself, which can be before the client's own attach-session has run: a
  // command written then would run with the client attached nowhere. Nothing
  // is written until the attach has answered (or the output has ended).
  co_await attached.recv();
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) break;
    {
      std::lock_guard lock(pending->mutex);
      if (pending->closed) {
        request->slot.send(TmuxError::unavailable(kClientExited));
        continue;
      }
      pending->slots.push_back(std::move(request->slot));
    }
    std::string line = std::move(request->line);
    if (line.empty()) line = "\"\"";  // an empty line would end the control client
    line += '\n';
    auto [ec, n] = co_await asio::async_write(input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    ombrel::roadStamp("service.command-written");
    if (ec) break;
  }
  // Closing the command channel makes `is_closed` true; closing tmux's input
  // ends the control client, and the reader then sees the end of its output.
  requests.close();
  boost::system::error_code ignored;
  input.shutdown(asio::socket_base::shutdown_both, ignored);
  input.close(ignored);
}

asio::awaitable<void> Control::reader(std::unique_ptr<process::Child> child, std::shared_ptr<Pending> pending,
                                      std::optional<NoticeSender> notices, std::uint32_t session,
                                      chan::Sender<bool> attached) {
  auto& out = *child->out();
  std::string buffer;
  std::unordered_map<std::uint32_t, Passthrough> passthrough;
  std::unordered_map<std::uint32_t, kitty::Parser> graphics;
  std::unordered_map<std::uint32_t, notifications::Parser> alerts;
  bool inBlock = false;
  std::string guard;
  Lines blockLines;
  // A screen push being read: its lines (probe, then rows) and how many are left.
  std::optional<PushedScreen> pushed;
  std::size_t pushedLeft = 0;
  bool pushedProbe = false;

  // Output notices of one read, at most one per pane: a flooding pane's
  // many lines become one wake of its renderer. They go out in the order
  // their panes first printed, before any other notice and at the end of
  // the read.
  std::vector<Notice> outputs;
  auto flush_outputs = [&] {
    if (notices)
      for (auto& n : outputs) notices->send(std::move(n));
    outputs.clear();
  };
  auto handle_output = [&](std::uint32_t pane, std::string_view data, std::string_view rawData) {
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const Notice& o) { return o.pane == pane; });
    if (found == outputs.end()) {
      Notice fresh;
      fresh.kind = Notice::Kind::Output;
      fresh.session = session;
      fresh.pane = pane;
      outputs.push_back(std::move(fresh));
      found = outputs.end() - 1;
    }
    Notice& n = *found;
    {
      auto it = passthrough.find(pane);
      Passthrough state = it == passthrough.end() ? Passthrough{} : std::move(it->second);
      n.replies += Passthrough::replies(state, data);
      if (state.ground()) {
        if (it != passthrough.end()) passthrough.erase(it);
      } else {
        passthrough[pane] = std::move(state);
      }
    }
    bool hasEsc = data.find("\\033") != std::string_view::npos;
    {
      auto it = graphics.find(pane);
      if (hasEsc || it != graphics.end()) {
        if (it == graphics.end()) it = graphics.emplace(pane, kitty::Parser{}).first;
        auto packets = it->second.feed(data);
        n.graphics.insert(n.graphics.end(), std::make_move_iterator(packets.begin()),
                          std::make_move_iterator(packets.end()));
        if (it->second.idle()) graphics.erase(it);
      }
    }
    {
      auto it = alerts.find(pane);
      if (hasEsc || data.find("\\007") != std::string_view::npos || it != alerts.end()) {
        if (it == alerts.end()) it = alerts.emplace(pane, notifications::Parser{}).first;
        auto alerted = it->second.feed(rawData);
        n.notifications.insert(n.notifications.end(), std::make_move_iterator(alerted.begin()),
                               std::make_move_iterator(alerted.end()));
        if (it->second.idle()) alerts.erase(it);
      }
    }
  };

  auto handle_line = [&](std::string_view raw) {
    std::string decoded;
    std::string_view text = raw;
    bool valid = text::valid_utf8(raw);
    if (!valid) {
      decoded = text::lossy_utf8(raw);
      text = decoded;
    }
    if (pushed) {
      // tmux writes a push's lines in one piece: none of them is a notice or
      // a guard, whatever it says. The probe line comes first, then the rows.
      if (pushedProbe) {
        pushed->rows.emplace_back(text);
      } else {
        pushed->probe = std::string(text);
        pushedProbe = true;
      }
      if (--pushedLeft == 0) {
        std::shared_ptr<const ScreenSink> sink;
        {
          std::lock_guard lock(pending->mutex);
          sink = pending->screens;
        }
        PushedScreen screen = std::move(*pushed);
        pushed.reset();
        if (sink && *sink) (*sink)(std::move(screen));
      }
      return;
    }
    if (!inBlock) {
      if (text.starts_with("%begin ")) {
        inBlock = true;
        guard = std::string(text.substr(7));
        blockLines.clear();
        return;
      }
      if (auto po = pane_output(text)) {
        std::string_view rawData = po->second;
        if (!valid) {
          auto rp = pane_output(raw);
          rawData = rp ? rp->second : std::string_view();
        }
        handle_output(po->first, po->second, rawData);
        return;
      }
      if (auto header = screen_push_header(text)) {
        pushed.emplace();
        pushed->pane = header->first;
        pushed->rows.reserve(std::min<std::size_t>(header->second, 1000));
        pushedLeft = header->second + 1;
        pushedProbe = false;
        return;
      }
      if (auto placement = kitty_placement(text)) {
        Notice n;
        n.kind = Notice::Kind::Placement;
        n.session = session;
        n.placement = std::move(placement);
        flush_outputs();
        if (notices) notices->send(std::move(n));
        return;
      }
      if (auto nt = notice(text)) {
        flush_outputs();
        if (notices) notices->send(std::move(*nt));
      }
      return;
    }
    bool isEnd = text.starts_with("%end ") && text.substr(5) == guard;
    bool isError = text.starts_with("%error ") && text.substr(7) == guard;
    if (!isEnd && !isError) {
      blockLines.emplace_back(text);
      return;
    }
    inBlock = false;
    Lines lines = std::move(blockLines);
    blockLines = Lines();
    if (!own_block(guard)) {
      // The first block not of our making answers the attach-session.
      if (attached) {
        attached.send(true);
        attached = chan::Sender<bool>();
      }
      return;
    }
    std::optional<chan::Sender<LinesResult>> slot;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->slots.empty()) {
        slot = std::move(pending->slots.front());
        pending->slots.pop_front();
      }
    }
    if (!slot) return;
    if (isEnd) {
      slot->send(std::move(lines));
    } else {
      slot->send(TmuxError::failed(join_lines(lines)));
    }
  };

  // Large reads: a flooding pane's output is taken in big pieces, and the
  // replies and echoes behind it come through without waiting for a read
  // per line.
  std::vector<char> chunk(kReadSize);
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      buffer.append(chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
        handle_line(std::string_view(buffer.data() + start, nl - start));
      buffer.erase(0, start);
      flush_outputs();
    }
    if (ec) {
      if (!buffer.empty()) handle_line(buffer);
      flush_outputs();
      break;
    }
  }

  std::deque<chan::Sender<LinesResult>> waiting;
  {
    std::lock_guard lock(pending->mutex);
    pending->closed = true;
    waiting.swap(pending->slots);
  }
  // These lines were handed to tmux: they may have run.
  for (auto& slot : waiting) slot.send(TmuxError::unavailable(kClientExited, true));
  if (notices) notices->send(Notice::exited(session));
  co_await child->wait();
}

asio::awaitable<LinesResult> run_with_fallback(std::optional<Control> client, Tmux tmux, Cmd command) {
  if (client && !client->is_closed()) {
    LinesResult r = co_await client->run(command);
    if (r.ok() || r.error().kind() == TmuxError::Kind::Failed) co_return r;
    if (r.error().delivered()) co_return r;
  }
  co_return co_await tmux.oneshot(command);
}

asio::awaitable<std::pair<LinesResult, LinesResult>> run_pair_with_fallback(std::optional<Control> client, Tmux tmux,
                                                                            Cmd first, Cmd second) {
  std::optional<LinesResult> a, b;
  if (client && !client->is_closed()) {
    // Both lines are queued now, in this order; then both replies are awaited.
    auto replyA = client->run(first);
    auto replyB = client->run(second);
    a = co_await std::move(replyA);
    b = co_await std::move(replyB);
  }
  // As for one command: a line that never reached tmux runs as a one-shot child.
  auto settled = [](const std::optional<LinesResult>& r) {
    return r && (r->ok() || r->error().kind() == TmuxError::Kind::Failed || r->error().delivered());
  };
  if (!settled(a)) a = co_await tmux.oneshot(first);
  if (!settled(b)) b = co_await tmux.oneshot(second);
  co_return std::make_pair(std::move(*a), std::move(*b));
}

}  // namespace pelk_tmux::control
