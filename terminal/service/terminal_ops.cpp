/*
 * Carries out named operations on one tmux pane by turning JSON parameters into tmux commands and
 * shaping their output into JSON replies. terminal_operation picks a handler by name; the handler
 * resolves the pane under the state lock and then talks to tmux with that lock released, so a pane
 * may vanish in between and an error from tmux becomes the reply. Text and mouse reports go out
 * through write_bytes, key names through press_keys. A text write leaves a time stamp in the
 * core's views, and the next key press uses it up. The two waits poll until their condition, the
 * deadline or the canceled flag ends them.
 */
#include "terminal/service/terminal_ops.hpp"

#include <re2/re2.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "terminal/multiplexer/ids.hpp"
#include "terminal/multiplexer/kitty_image.hpp"
#include "terminal/multiplexer/numbers.hpp"
#include "terminal/multiplexer/process.hpp"
#include "terminal/multiplexer/render.hpp"
#include "terminal/service/render_views.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::ops {

using nlohmann::json;
using control::Cmd;
using Clock = std::chrono::steady_clock;

namespace {

// tmux names a pane by its id with a percent sign, so pane 4 becomes %4. An id stays with its pane
// for the life of the server, unlike an index, which shifts as panes come and go.
std::string target(std::uint32_t pane) { return "%" + std::to_string(pane); }

// Suspends only the calling coroutine. The wait's error goes into ec, so a canceled timer makes
// this return early instead of throwing.
asio::awaitable<void> sleep_for(asio::any_io_executor ex, Clock::duration d) {
  asio::steady_timer t(ex);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Looked up under the state lock, without a copy of the model.
asio::awaitable<Outcome<std::uint32_t>> resolve(server::Core& core, const json& params) {
  auto guard = co_await core.state_lock.lock();
  co_return pane_target(core.state.model, params);
}

// Counts code points, not bytes: a two-byte letter counts once, "ls" counts two. Broken UTF-8 is
// replaced first, so next_code_point steps through well-formed text.
std::size_t char_count(const std::string& bytes) {
  std::string text = text::lossy_utf8(bytes);
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    text::next_code_point(text, pos);
    ++n;
  }
  return n;
}

// Splits at runs of Unicode white space and drops empty pieces: "cat  -v " gives cat and -v. Quote
// marks have no meaning here and stay in the words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    char32_t cp = text::next_code_point(text, pos);
    if (text::is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word grows
      // in it.
      current.clear();
    } else {
      current.append(text.substr(before, pos - before));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<std::int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // parse_decimal accepts a leading plus itself, so a second sign is stopped here; otherwise "-+5"
  // would read as -5.
  if (s.empty() || s.front() == '+') return std::nullopt;
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign. The magnitude 9223372036854775808 has no positive int64 to negate and is mapped to
  // INT64_MIN directly.
  auto v = parse_decimal(s, negative ? 9223372036854775808ull : 9223372036854775807ull);
  if (!v) return std::nullopt;
  if (negative) return *v == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(*v);
  return static_cast<std::int64_t>(*v);
}

// Reads whole JSON numbers only. A string, a fraction, a boolean and a missing key give nullopt,
// and the callers choose the fallback.
std::optional<std::int64_t> json_integer(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this test comes first. Values above
  // INT64_MAX are pinned there instead of wrapping to negative ones.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// /proc/<pid>/<name> trimmed; NULs of a command line become blanks.
std::optional<std::string> proc_text(std::uint32_t pid, const char* name, bool nulsAreBlanks) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A command line ends each argument with a NUL: "cat\0-v\0" becomes "cat -v " and is trimmed to
  // "cat -v", the form ps prints, so split_words handles both sources alike.
  if (nulsAreBlanks) std::replace(raw.begin(), raw.end(), '\0', ' ');
  std::string text(text::trim_unicode(text::lossy_utf8(raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- input ----

asio::awaitable<Value> input_write(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  auto text = str_param(params, "text");
  auto b64 = str_param(params, "bytes_base64");
  // Equal has_value means both or neither were given; exactly one must be.
  if (text.has_value() == b64.has_value()) co_return OpError::invalid("give text or bytes_base64");
  std::string bytes;
  if (text) {
    bytes = *text;
  } else {
    auto decoded = kitty::decode_base64(*b64);
    if (!decoded) co_return OpError::invalid("bytes_base64 is not base64");
    bytes = std::move(*decoded);
  }
  co_return co_await write_to_pane(core, std::get<0>(pane), std::move(bytes));
}

// Collects the string entries of keys and drops the others, so ["a", 5] presses only a. A missing
// list, a non-array and a list without strings reach press_keys empty and are refused there.
asio::awaitable<Value> input_keys(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  std::vector<std::string> given;
  if (auto k = params.find("keys"); k != params.end() && k->is_array()) {
    for (const auto& e : *k) {
      if (e.is_string()) given.push_back(e.get<std::string>());
    }
  }
  co_return co_await press_keys(core, std::get<0>(pane), std::move(given));
}

}  // namespace

asio::awaitable<Outcome<std::uint32_t>> terminal_pane(server::Core& core, std::string terminal) {
  auto guard = co_await core.state_lock.lock();
  co_return pane_by_id(core.state.model, ids::Kind::terminal, terminal);
}

// Sends the bytes and then records the time for press_keys. write_bytes gets its own copy because
// bytes is still needed for the count.
asio::awaitable<Value> write_to_pane(server::Core& core, std::uint32_t p, std::string bytes) {
  if (auto e = co_await write_bytes(core, p, bytes)) co_return *e;
  // A single character, like a typed key, sets no stamp and leaves an earlier one as it is. A
  // failed write has returned above, so it sets none either.
  if (char_count(bytes) >= 2) server::views(core).last_text_write[p] = Clock::now();
  co_return json::object();
}

// Translates every name before sending, so one unknown name refuses the whole list and nothing
// reaches the pane. A tmux failure in a later batch leaves the earlier batches delivered.
asio::awaitable<Value> press_keys(server::Core& core, std::uint32_t p, std::vector<std::string> given) {
  if (given.empty()) co_return OpError::invalid("keys is a non-empty list");
  std::vector<std::string> names;
  for (const auto& g : given) {
    auto n = keys::tmux_key(g);
    // The name is quoted as JSON; the replace handler keeps dump from throwing when it is not
    // valid UTF-8.
    if (!n) co_return OpError::invalid("unknown key " + json(g).dump(-1, ' ', false, json::error_handler_t::replace));
    names.push_back(std::move(*n));
  }
  auto& writes = server::views(core).last_text_write;
  if (auto it = writes.find(p); it != writes.end()) {
    auto at = it->second;
    // Any key press uses the stamp up, even if it does not start with Enter, so at most one press
    // waits per write. The entry goes before the sleep, because other coroutines may change the
    // map while this one is suspended.
    writes.erase(it);
    if (names.front() == "Enter") {
      // An Enter 50 ms after the write waits the remaining 100 ms. Only the first name counts: "a"
      // followed by "Enter" does not wait.
      auto wait = enter_wait(Clock::now() - at);
      if (wait > Clock::duration::zero()) co_await sleep_for(core.executor(), wait);
    }
  }
  // tmux parses a command's arguments with a bounded stack (about 10,000),
  // so a long list goes as several send-keys, one after another on the same
  // client: the keys arrive in order.
  for (std::size_t from = 0; from < names.size(); from += kKeysPerCommand) {
    // 2,500 names go as batches of 1000, 1000 and 500.
    const std::size_t to = std::min(names.size(), from + kKeysPerCommand);
    Cmd cmd = Cmd("send-keys").args({"-t", target(p)});
    cmd.args(std::vector<std::string>(names.begin() + long(from), names.begin() + long(to)));
    auto r = co_await core.run(std::move(cmd));
    if (!r.ok()) co_return OpError::from(r.error());
  }
  server::reset_scroll(core, p);
  co_return json::object();
}

namespace {

// Offers the event to the program first: mouse_report gives bytes when the pane's mouse modes call
// for them. Without a report a wheel turn becomes arrow keys on the alternate screen or scrolls
// the viewers on the normal one, and other events succeed without effect.
asio::awaitable<Value> input_mouse(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  std::uint32_t p = std::get<0>(pane);
  auto kindText = str_param(params, "kind");
  keys::MouseKind kind;
  if (kindText == "down") kind = keys::MouseKind::Down;
  else if (kindText == "up") kind = keys::MouseKind::Up;
  else if (kindText == "move") kind = keys::MouseKind::Move;
  else if (kindText == "wheel") kind = keys::MouseKind::Wheel;
  else co_return OpError::invalid("kind is down, up, move or wheel");
  // Stays empty for a missing or unknown name; unlike a wrong kind, that is no error.
  std::optional<keys::MouseButton> button;
  auto b = str_param(params, "button");
  if (b == "left") button = keys::MouseButton::Left;
  else if (b == "middle") button = keys::MouseButton::Middle;
  else if (b == "right") button = keys::MouseButton::Right;
  // Clamped in 64 bits before the narrowing cast, which could wrap: missing or negative gives 0,
  // and 5000 gives 999.
  auto cell = [&](const char* key) -> std::uint16_t {
    auto v = json_integer(params, key);
    if (!v || *v < 0) return 0;
    return static_cast<std::uint16_t>(std::min<std::int64_t>(*v, 999));
  };
  auto delta = [&](const char* key) -> std::int32_t {
    auto v = json_integer(params, key);
    if (!v) return 0;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*v, -1000, 1000));
  };
  std::uint16_t row = cell("row"), column = cell("column");
  std::int32_t dRows = delta("delta_rows"), dCols = delta("delta_columns");
  keys::MouseModifiers mods;
  // Names outside this set are skipped, and meta counts as alt.
  if (auto m = params.find("modifiers"); m != params.end() && m->is_array()) {
    for (const auto& e : *m) {
      if (!e.is_string()) continue;
      auto s = e.get<std::string>();
      if (s == "shift") mods.shift = true;
      if (s == "alt" || s == "meta") mods.alt = true;
      if (s == "control") mods.ctrl = true;
    }
  }
  // Asked anew for each event, since the program in the pane can switch its modes at any time.
  auto modes = co_await mouse_modes(core, p);
  if (modes.index() == 1) co_return std::get<1>(modes);
  const auto& mm = std::get<0>(modes);
  if (auto report = keys::mouse_report(mm, kind, button, row, column, dCols, dRows, mods)) {
    if (auto e = co_await write_bytes(core, p, *report)) co_return *e;
    co_return json::object();
  }
  if (kind == keys::MouseKind::Wheel && dRows != 0) {
    if (mm.alternate) {
      // -N repeats the key: a delta of 3 sends Down three times, while -50 sends Up 20 times, the
      // cap.
      int count = std::min(std::abs(dRows), 20);
      Cmd rCmd = Cmd("send-keys").args({"-t", target(p), "-N", std::to_string(count), dRows < 0 ? "Up" : "Down"});
      auto r = co_await core.run(std::move(rCmd));
      if (!r.ok()) co_return OpError::from(r.error());
    } else {
      server::scroll(core, p, dRows);
    }
  }
  co_return json::object();
}

// ---- reading ----

asio::awaitable<Value> screen_read(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  auto cap = co_await server::capture(core, std::get<0>(pane), 0);
  if (!cap.ok()) co_return OpError::from(cap.error());
  const auto& s = cap.value().screen;
  co_return json{{"text", s.text()},
                 {"cols", s.cols},
                 {"rows", s.row_count},
                 {"cursor_row", s.cursor.y},
                 {"cursor_col", s.cursor.x},
                 {"cursor_visible", s.cursor.visible},
                 {"revision", nullptr},
                 {"osc_progress", nullptr}};
}

asio::awaitable<Value> copy(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  // The default covers a missing mode and one that is not a string; an unknown string is an error
  // below.
  std::string mode = str_param(params, "mode").value_or("screen");
  bool scrollback;
  if (mode == "screen") {
    scrollback = false;
  } else if (mode == "scrollback") {
    scrollback = true;
  } else if (mode == "selection") {
    co_return OpError::unsupported("terminal.copy of a selection");
  } else {
    co_return OpError::invalid("mode " + json(mode).dump(-1, ' ', false, json::error_handler_t::replace) +
                               " is not screen or scrollback");
  }
  auto text = co_await plain_capture(core, std::get<0>(pane), scrollback);
  if (text.index() == 1) co_return std::get<1>(text);
  co_return json{{"mode", mode}, {"text", std::get<0>(text)}};
}

// Combines two sources: tmux gives the pid of the pane's first process and the command now in the
// foreground, while ps describes that first process. When a shell runs a program, executable names
// the shell and foreground_executable the program.
asio::awaitable<Value> process_get(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  // The fields are joined by the unit separator, a control character, because commands and paths
  // may hold blanks.
  Cmd rCmd = Cmd("display-message")
                                 .args({"-p", "-t", target(std::get<0>(pane)),
                                        "#{pane_pid}\x1f#{pane_current_command}\x1f#{pane_current_path}"});
  auto r = co_await core.run(std::move(rCmd));
  if (!r.ok()) co_return OpError::from(r.error());
  std::string line = r.value().empty() ? std::string() : r.value().front();
  std::vector<std::string> f;
  {
    std::size_t start = 0;
    // The rest after the last separator is pushed too, so f has at least one element even for an
    // empty line and f[0] below exists.
    for (;;) {
      auto p = line.find('\x1f', start);
      f.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  std::uint32_t pid = parse_u32(f[0]).value_or(0);
  auto field = [&](std::size_t i) -> json { return i < f.size() && !f[i].empty() ? json(f[i]) : json(nullptr); };
  auto executable = co_await ps(core.executor(), "comm", pid);
  auto args = co_await ps(core.executor(), "args", pid);
  // Without a usable ps, the process table of /proc tells the same.
  if (pid != 0 && !executable) executable = proc_text(pid, "comm", false);
  if (pid != 0 && !args) args = proc_text(pid, "cmdline", true);
  json result{{"pid", pid},
              {"argv", args ? split_words(*args) : std::vector<std::string>{}},
              {"foreground_cwd", field(2)},
              {"foreground_executable", field(1)},
              {"children", json::array()}};
  // executable and cwd are left out when unknown, while the two foreground keys are then null.
  if (executable) result["executable"] = *executable;
  if (!field(2).is_null()) result["cwd"] = field(2);
  co_return result;
}

asio::awaitable<Value> history_clear(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  Cmd rCmd = Cmd("clear-history").args({"-t", target(std::get<0>(pane))});
  auto r = co_await core.run(std::move(rCmd));
  if (!r.ok()) co_return OpError::from(r.error());
  // Scroll positions count back into the history that was just dropped, so the viewers return to
  // the live screen.
  server::reset_scroll(core, std::get<0>(pane));
  co_return json::object();
}

asio::awaitable<Value> viewport_scroll(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  auto d = json_integer(params, "delta_rows").value_or(0);
  // Clamped before the cast to 32 bits, which a larger value would not survive.
  server::scroll(core, std::get<0>(pane), static_cast<std::int32_t>(std::clamp<std::int64_t>(d, -100000, 100000)));
  co_return json::object();
}

asio::awaitable<Value> close(server::Core& core, const json& params) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  if (auto e = co_await close_pane(core, std::get<0>(pane))) co_return *e;
  co_return json::object();
}

// ---- waits ----

asio::awaitable<Value> wait_text(server::Core& core, const json& params, std::shared_ptr<bool> canceled) {
  auto pane = co_await resolve(core, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  auto pattern = str_param(params, "pattern");
  if (!pattern) co_return OpError::invalid("pattern is required");
  RE2::Options options;
  // The pattern comes from the request, so a syntax error goes back as a reply instead of into the
  // process's log.
  options.set_log_errors(false);
  RE2 re(*pattern, options);
  if (!re.ok()) co_return OpError::invalid("pattern: " + re.error());
  auto deadline = Clock::now() + timeout(params, 30000);
  for (;;) {
    auto text = co_await plain_capture(core, std::get<0>(pane), false);
    if (text.index() == 1) co_return std::get<1>(text);
    const auto& t = std::get<0>(text);
    // The match is tried before the deadline is looked at, so a timeout of 0 still checks the
    // screen once. Without (?m) in the pattern, ^ and $ mean the ends of the whole text.
    if (RE2::PartialMatch(t, re)) co_return json{{"matched", true}, {"text", t}};
    if (Clock::now() >= deadline) co_return json{{"matched", false}, {"text", t}};
    co_await sleep_for(core.executor(), std::chrono::milliseconds(100));
    if (canceled && *canceled) co_return json::object();
  }
}

// Follows the pane in the model rather than the process itself: a dead row and a missing row both
// mean exited. The model is refreshed after each 200 ms pause, so the first pass judges it as it
// stands.
asio::awaitable<Value> wait_exit(server::Core& core, const json& params, std::shared_ptr<bool> canceled) {
  auto paneOutcome = co_await resolve(core, params);
  if (paneOutcome.index() == 1) co_return std::get<1>(paneOutcome);
  std::uint32_t p = std::get<0>(paneOutcome);
  std::string terminalId;
  {
    model::Model m = co_await core.model_copy();
    // Formed up front, because the pane may be gone from the model by the time the id is reported.
    terminalId = ids::terminal(m.id_scope, p);
  }
  auto deadline = Clock::now() + timeout(params, 30000);
  for (;;) {
    std::uint64_t revision;
    std::optional<model::PaneRow> row;
    {
      // Revision and row are read under one lock and so belong together. The row is copied because
      // the pointer leads into the model, which may change once the lock is released.
      auto guard = co_await core.state_lock.lock();
      revision = core.state.revision;
      if (const auto* r = core.state.model.pane(p)) row = *r;
    }
    // exited_at is the moment this wait noticed the end, which can be later than the end itself.
    // Both numbers go as strings, which keeps them exact for clients that read JSON numbers as
    // doubles.
    auto exited = [&](json outcome) {
      return json{{"state", "exited"},
                  {"terminal_id", terminalId},
                  {"lifecycle", "exited"},
                  {"outcome", std::move(outcome)},
                  {"exited_at", std::to_string(now_ms())},
                  {"revision", std::to_string(revision)}};
    };
    if (!row) co_return exited(json{{"kind", "unknown"}});
    if (row->dead) {
      json outcome{{"kind", "unknown"}};
      // A dead pane that is still listed can be asked for its status. If the query fails or gives
      // no number, the outcome stays unknown.
      Cmd rCmd = Cmd("display-message").args({"-p", "-t", target(p), "#{pane_dead_status}"});
      auto r = co_await core.run(std::move(rCmd));
      if (r.ok() && !r.value().empty()) {
        if (auto code = signed_decimal(r.value().front())) outcome = json{{"kind", "code"}, {"code", *code}};
      }
      co_return exited(std::move(outcome));
    }
    // Comes after the exit tests, so a wait of 0 ms still reports a program that has already
    // ended.
    if (Clock::now() >= deadline) {
      co_return json{{"state", "pending"},
                     {"terminal_id", terminalId},
                     {"lifecycle", "running"},
                     {"revision", std::to_string(revision)}};
    }
    co_await sleep_for(core.executor(), std::chrono::milliseconds(200));
    if (canceled && *canceled) co_return json::object();
    if (auto e = co_await core.refresh()) co_return OpError::from(*e);
  }
}

}  // namespace

// Each chunk is awaited before the next, which keeps the bytes in order. An error stops the loop
// with the earlier chunks delivered. Empty input runs no command but still returns the viewers to
// the live screen.
asio::awaitable<std::optional<OpError>> write_bytes(server::Core& core, std::uint32_t pane, std::string bytes) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t at = 0; at < bytes.size(); at += 1024) {
    Cmd cmd = Cmd("send-keys").args({"-t", target(pane), "-H"});
    std::size_t end = std::min(bytes.size(), at + 1024);
    for (std::size_t i = at; i < end; ++i) {
      // Unsigned, because a byte from 0x80 up in a signed char would make the index below
      // negative. 'a' is 0x61, so hex[6] and hex[1] give "61".
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      char pair[2] = {hex[b >> 4], hex[b & 15]};
      cmd.arg(std::string_view(pair, 2));
    }
    auto r = co_await core.run(std::move(cmd));
    if (!r.ok()) co_return OpError::from(r.error());
  }
  server::reset_scroll(core, pane);
  co_return std::nullopt;
}

// Reads five flags by their position in one string, so the format and the field order of
// MouseModes must change together. "10011" means standard reports, SGR form and alternate screen;
// positions missing from a short line count as off.
asio::awaitable<Outcome<keys::MouseModes>> mouse_modes(server::Core& core, std::uint32_t pane) {
  Cmd rCmd = Cmd("display-message").args(
      {"-p", "-t", target(pane),
       "#{mouse_standard_flag}#{mouse_button_flag}#{mouse_any_flag}#{mouse_sgr_flag}#{alternate_on}"});
  auto r = co_await core.run(std::move(rCmd));
  if (!r.ok()) co_return OpError::from(r.error());
  std::string line = r.value().empty() ? std::string() : r.value().front();
  auto flag = [&](std::size_t i) { return i < line.size() && line[i] == '1'; };
  co_return keys::MouseModes{flag(0), flag(1), flag(2), flag(3), flag(4)};
}

Clock::duration enter_wait(Clock::duration elapsed) {
  auto limit = std::chrono::milliseconds(150);
  if (elapsed <= limit) return limit - elapsed;
  return Clock::duration::zero();
}

asio::awaitable<Outcome<std::string>> plain_capture(server::Core& core, std::uint32_t pane, bool scrollback) {
  // -e leaves styles in as escape sequences, which parse_line separates from the text. -J joins
  // rows that tmux wrapped, so a long line stays one line.
  Cmd cmd = Cmd("capture-pane").args({"-p", "-e", "-J", "-t", target(pane)});
  // A dash means the start of the history for -S and the end of the visible screen for -E.
  if (scrollback) cmd.args({"-S", "-", "-E", "-"});
  auto r = co_await server::capture_lines(core, std::move(cmd));
  if (!r.ok()) co_return OpError::from(r.error());
  std::vector<std::string> lines;
  render::Pen pen;
  for (const auto& l : r.value()) {
    std::string text;
    for (const auto& run : render::parse_line(l, 0, pen)) text += run.text;
    lines.push_back(std::move(text));
  }
  while (!lines.empty() && text::trim_unicode(lines.back()).empty()) lines.pop_back();
  // Newlines go only between lines, so a blank pane gives an empty string. Blank lines inside the
  // text stay.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> ps(asio::any_io_executor ex, std::string column, std::uint32_t pid) {
  process::Spec spec;
  spec.program = "/bin/ps";
  // The = after the column name gives an empty header, so ps prints only the value.
  spec.args = {"-o", column + "=", "-p", std::to_string(pid)};
  std::error_code ec;
  auto child = process::Child::spawn(ex, spec, process::Stdio::null, process::Stdio::piped, process::Stdio::null, ec);
  if (!child) co_return std::nullopt;
  // The output is read to its end before the wait; the other way round, a child facing a full pipe
  // would block and never exit.
  std::string out = co_await process::read_all(*child->out());
  co_await child->wait();
  std::string text(text::trim_unicode(text::lossy_utf8(out)));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// Negative numbers, fractions, other types and unreadable strings keep the default, and 0 is kept
// as 0. The cap of 3600000 ms, one hour, also keeps the callers' deadline sums from overflowing.
std::chrono::milliseconds timeout(const json& params, std::uint64_t defaultMs) {
  std::uint64_t ms = defaultMs;
  if (auto it = params.find("timeout_ms"); it != params.end()) {
    if (it->is_number_unsigned()) {
      ms = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
      if (it->get<std::int64_t>() >= 0) ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else if (it->is_string()) {
      if (auto v = parse_decimal(it->get<std::string>(), UINT64_MAX)) ms = *v;
    }
  }
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 3600000));
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Pane and size are both checked before the resize, so a bad request changes nothing. The model is
// copied so that its id scope stays usable after the resize without holding the lock.
asio::awaitable<Outcome<Attach>> attach(server::Core& core, const json& params) {
  model::Model m = co_await core.model_copy();
  auto pane = pane_target(m, params);
  if (pane.index() == 1) co_return std::get<1>(pane);
  auto size = size_params(params);
  if (size.index() == 1) co_return std::get<1>(size);
  std::uint32_t p = std::get<0>(pane);
  if (auto want = std::get<0>(size)) {
    auto r = co_await resize(core, p, want->first, want->second);
    if (r.index() == 1) co_return std::get<1>(r);
  }
  co_return Attach{p, ids::terminal(m.id_scope, p), "lease_" + server::random_hex(16)};
}

// core is held by value, so the Core outlives a suspended handler that uses it by reference. name
// and params are references, and the caller keeps them alive until the coroutine ends. An unknown
// name gives nullopt, which is distinct from an error value.
asio::awaitable<std::optional<Value>> terminal_operation(std::shared_ptr<server::Core> core, const std::string& name,
                                                         const json& params, std::shared_ptr<bool> canceled) {
  auto& c = *core;
  if (name == "terminal.input.write") co_return co_await input_write(c, params);
  if (name == "terminal.input.keys") co_return co_await input_keys(c, params);
  if (name == "terminal.input.mouse") co_return co_await input_mouse(c, params);
  if (name == "terminal.screen.read") co_return co_await screen_read(c, params);
  if (name == "terminal.copy") co_return co_await copy(c, params);
  if (name == "terminal.process.get") co_return co_await process_get(c, params);
  if (name == "terminal.history.clear") co_return co_await history_clear(c, params);
  if (name == "terminal.viewport.scroll") co_return co_await viewport_scroll(c, params);
  if (name == "terminal.close") co_return co_await close(c, params);
  if (name == "terminal.wait") co_return co_await wait_text(c, params, canceled);
  if (name == "terminal.wait_exit") co_return co_await wait_exit(c, params, canceled);
  co_return std::nullopt;
}

}  // namespace pelk_tmux::ops
