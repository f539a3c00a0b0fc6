#include "terminal/service/render_views.hpp"

#include <algorithm>
#include <sstream>

#include "platform/road_stamps.hpp"
#include "terminal/multiplexer/numbers.hpp"
#include "terminal/service/server_protocol.hpp"

namespace pelk_tmux::server {

using nlohmann::json;
using control::Cmd;
using control::LinesResult;
using control::TmuxError;
using Clock = std::chrono::steady_clock;

RenderViews& views(Core& core) {
  if (!core.render_views) core.render_views = std::make_shared<RenderViews>();
  return *core.render_views;
}

void set_output_filters(Core& core, std::shared_ptr<output_filters::OutputFilters> filters) {
  views(core).filters = std::move(filters);
}

namespace {

constexpr const char* kProbe8 =
    "#{cursor_x}\x1f#{cursor_y}\x1f#{cursor_flag}\x1f#{pane_width}\x1f#{pane_height}\x1f#{cursor_shape}\x1f"
    "#{history_size}\x1f#{alternate_on}";
constexpr const char* kProbe9Extra = "\x1f#{?pane_dead,,#{pane_current_command}}";

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = line.find('\x1f', start);
    if (p == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

std::uint16_t dimension(const std::vector<std::string>& f, std::size_t i) {
  if (f.size() <= i) return 1;
  auto v = parse_u32(f[i]);
  if (!v || *v == 0) return 1;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(*v, 1000));
}

// The pane or the tmux server is gone: the stream ends.
bool gone(const TmuxError& e) {
  const std::string& t = e.text();
  if (e.kind() == TmuxError::Kind::Failed &&
      (t.find("can't find") != std::string::npos || t.find("no such") != std::string::npos)) {
    return true;
  }
  return t.find("no server running") != std::string::npos || t.find("error connecting to") != std::string::npos ||
         t.find("No such file or directory") != std::string::npos;
}

asio::awaitable<void> sleep_for(asio::any_io_executor ex, Clock::duration d) {
  asio::steady_timer t(ex);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

constexpr auto kFrameInterval = std::chrono::milliseconds(16);

Captured screen_from_push(RenderViews& v, Renderer& r, const control::PushedScreen& pushed);
asio::awaitable<void> start_push(std::shared_ptr<Core> core, std::shared_ptr<Renderer> r);
void stop_push(Core& core, const Renderer& r);

// Whether the commands client `serial` is live and carries the service's commands.
bool live_commands(const Core& core, std::uint64_t serial) {
  return serial != 0 && core.commands && core.commands->serial() == serial && !core.commands->is_closed();
}

// Whether the view's next frame can come from tmux's push of its screen: the
// live view of a pane whose screen the commands client pushes, without
// images (their layer follows the output client's notices, so such panes are
// captured as each notice comes).
bool push_drawn(const Core& core, const RenderViews& v, const Renderer& r) {
  return r.scroll_offset == 0 && live_commands(core, r.push_client) && !v.images.contains(r.pane);
}

// A wake that needs a capture: everything but a push.
void wake_capture(Renderer& r) {
  r.needs_capture = true;
  r.wake.notify();
}

asio::awaitable<void> render_loop(std::shared_ptr<Core> core, std::shared_ptr<Renderer> r) {
  auto& v = views(*core);
  auto lastFrame = Clock::now() - std::chrono::seconds(1);
  for (;;) {
    // Without a wake the view is captured now and then, whatever pushes.
    if (!co_await r->wake.wait(std::chrono::milliseconds(1500))) r->needs_capture = true;
    // At most one capture per interval: a wake after a quiet interval
    // captures at once; wakes within the interval after a capture are
    // coalesced into one capture at its end.
    auto since = Clock::now() - lastFrame;
    if (since < kFrameInterval) co_await sleep_for(core->executor(), kFrameInterval - since);
    // Wakes that came while waiting are answered by this very capture.
    r->wake.clear();
    std::erase_if(r->viewers, [](const Subscriber& s) { return s.closed(); });
    if (r->viewers.empty()) {
      auto it = v.renderers.find(r->pane);
      if (it != v.renderers.end() && it->second == r) v.renderers.erase(it);
      stop_push(*core, *r);
      co_return;
    }
    std::uint32_t offset = r->scroll_offset;
    // Only a push woke the loop: the live view is drawn from tmux's latest
    // push, which it sent after parsing the pane's output, with no round trip.
    const bool fromPush = !r->needs_capture && push_drawn(*core, v, *r);
    if (fromPush && (!r->pushed || r->pushed_count == r->used_count)) continue;  // a capture showed it already
    lastFrame = Clock::now();
    control::Result<Captured> result = Captured{};
    if (fromPush) {
      r->used_count = r->pushed_count;
      ++v.pushed_frames;
      result = screen_from_push(v, *r, *r->pushed);
    } else {
      r->needs_capture = false;
      if (offset == 0) co_await start_push(core, r);
      const bool pushing = live_commands(*core, r->push_client);
      result = co_await capture_screen(*core, r->pane, offset, true);
      // Pushes read before the capture's reply, on the same client, are older than it.
      if (pushing && live_commands(*core, r->push_client)) r->used_count = r->pushed_count;
    }
    ++v.frames;
    if (!result.ok()) {
      if (gone(result.error())) {
        auto it = v.renderers.find(r->pane);
        if (it != v.renderers.end() && it->second == r) v.renderers.erase(it);
        for (auto& s : r->viewers) s.send(stream_end(s.stream_id, "terminal_closed"));
        r->viewers.clear();
        stop_push(*core, *r);
        co_return;
      }
      continue;  // capture failed: the next wake or the timer tries again
    }
    auto& cap = result.value();
    // A scroll made during the capture is kept within the history the capture saw.
    if (r->scroll_offset != offset) {
      r->scroll_offset = std::min(r->scroll_offset, cap.offset >= offset ? r->scroll_offset : cap.offset);
    } else {
      r->scroll_offset = cap.offset;
    }
    std::optional<json> patch;
    if (r->last) patch = cap.screen.patch(r->terminal_id, *r->last);
    std::optional<json> snapshot;
    for (auto& s : r->viewers) {
      if (s.closed()) continue;
      if (s.needs_snapshot) {
        s.needs_snapshot = false;
        if (!snapshot) snapshot = cap.screen.snapshot(r->terminal_id);
        s.send(stream_item(s.stream_id, *snapshot));
      } else if (patch) {
        s.send(stream_item(s.stream_id, *patch));
      }
    }
    ombrel::roadStamp("service.patch-sent");
    r->last = std::move(cap.screen);
  }
}

// The screen of one capture: rows, cursor, output filters and image layer.
Captured assemble(RenderViews& v, std::uint32_t pane, const control::Lines& out, const std::vector<std::string>& f,
                  std::uint32_t offset, std::uint16_t cols, std::uint16_t rows,
                  const std::shared_ptr<const output_filters::Filters>& filters, ParsedRows* parsed = nullptr) {
  Captured cap;
  cap.offset = offset;
  auto& s = cap.screen;
  s.cols = cols;
  s.row_count = rows;
  if (parsed) {
    s.rows = parse_live_rows(out, cols, rows, *parsed);
  } else {
    render::Pen pen;
    s.rows.reserve(rows);
    for (std::uint16_t i = 0; i < rows; ++i)
      s.rows.push_back(render::parse_line(i < out.size() ? std::string_view(out[i]) : std::string_view(), cols, pen));
  }
  auto field = [&](std::size_t i) -> std::optional<std::uint32_t> {
    return i < f.size() ? parse_u32(f[i]) : std::nullopt;
  };
  s.cursor.x = static_cast<std::uint16_t>(std::min<std::uint32_t>(field(0).value_or(0), cols - 1u));
  s.cursor.y = static_cast<std::uint16_t>(std::min<std::uint32_t>(field(1).value_or(0), rows - 1u));
  s.cursor.visible = f.size() >= 3 && f[2] == "1" && offset == 0;
  s.cursor.style = f.size() >= 6 && (f[5] == "bar" || f[5] == "underline") ? f[5] : "block";
  if (filters) {
    std::vector<std::string> raw(out.begin(), out.begin() + std::min<std::size_t>(out.size(), rows));
    output_filters::FilterScreen fs;
    fs.cols = cols;
    fs.rows = rows;
    const render::Screen* current = &s;
    fs.plain_text = [current] { return current->text(); };
    // Measured as the render measures, with the screen's columns.
    fs.widest_row = [cols, rows](std::string_view output) { return render::widest_row(output, cols, rows); };
    std::string command = f.size() >= 9 ? f[8] : std::string();
    if (auto text = filters->apply(raw, fs, command)) s.rows = render::parse_rows(*text, cols, rows);
  }
  auto it = v.images.find(pane);
  if (it != v.images.end()) {
    kitty::ScreenMode mode = offset > 0                 ? kitty::ScreenMode::None
                             : field(7).value_or(0) == 1 ? kitty::ScreenMode::Alternate
                                                         : kitty::ScreenMode::Main;
    s.layer = it->second.visible(s.rows, rows, cols, mode);
  }
  return cap;
}

}  // namespace

std::vector<render::Row> parse_live_rows(const control::Lines& lines, std::uint16_t cols, std::uint16_t rows,
                                         ParsedRows& parsed) {
  if (parsed.cols != cols) {
    parsed.lines.clear();
    parsed.cols = cols;
  }
  std::vector<render::Row> out;
  out.reserve(rows);
  render::Pen pen;
  ParsedRows::ByLine next;
  next.reserve(rows);
  for (std::uint16_t i = 0; i < rows; ++i) {
    const std::string_view text = i < lines.size() ? std::string_view(lines[i]) : std::string_view();
    auto here = next.find(text);
    if (here != next.end() && here->second.before == pen) {
      out.push_back(here->second.row);
      pen = here->second.after;
      continue;
    }
    if (auto last = parsed.lines.find(text); last != parsed.lines.end() && last->second.before == pen) {
      auto node = parsed.lines.extract(last);
      out.push_back(node.mapped().row);
      pen = node.mapped().after;
      if (here == next.end()) next.insert(std::move(node));
      continue;
    }
    ParsedRows::Row row{pen, {}, {}};
    row.row = render::parse_line(text, cols, pen);
    row.after = pen;
    out.push_back(row.row);
    if (here == next.end()) next.emplace(std::string(text), std::move(row));
  }
  parsed.lines = std::move(next);
  return out;
}

bool usage_has_w(const control::Lines& lines) {
  for (const auto& line : lines) {
    std::istringstream words(line);
    std::string a, b, c;
    if (!(words >> a >> b >> c)) continue;
    if (c.rfind("[-", 0) == 0 && c.find('W') != std::string::npos) return true;
  }
  return false;
}

Cmd screen_capture_command(std::uint32_t pane, std::uint16_t rows, std::uint32_t offset) {
  Cmd cmd = Cmd("capture-pane").args({"-p", "-e", "-N", "-t", "%" + std::to_string(pane)});
  if (offset > 0) {
    long long end = static_cast<long long>(rows) - static_cast<long long>(offset) - 1;
    cmd.args({"-S", "-" + std::to_string(offset), "-E", std::to_string(end)});
  }
  return cmd;
}

namespace {

// What `read` finds in the usage of a tmux command, asked once: callers
// that come while the question is out wait for its answer; a failed
// question is asked again by the next caller.
asio::awaitable<control::Result<bool>> usage_says(Core& core, const char* command, std::optional<bool>& answer,
                                                  bool& asking, bool (*read)(const control::Lines&)) {
  while (!answer && asking) co_await sleep_for(core.executor(), std::chrono::milliseconds(2));
  if (!answer) {
    asking = true;
    auto usage = co_await core.run(Cmd("list-commands").arg(command));
    asking = false;
    if (!usage.ok()) co_return usage.error();
    answer = read(usage.value());
  }
  co_return *answer;
}

// Whether this tmux's capture-pane takes -W.
asio::awaitable<control::Result<bool>> capture_takes_w(Core& core) {
  auto& v = views(core);
  co_return co_await usage_says(core, "capture-pane", v.capture_w, v.capture_w_filling, usage_has_w);
}

}  // namespace

namespace {

// The probe every push carries: all the fields a capture's probe can ask for.
const std::string& push_format() {
  static const std::string format = std::string(kProbe8) + kProbe9Extra;
  return format;
}

// Whether this tmux pushes pane screens (not while it cannot be asked).
asio::awaitable<bool> takes_screen_push(Core& core) {
  auto& v = views(core);
  auto pushes =
      co_await usage_says(core, "refresh-client", v.screen_push, v.screen_push_filling, control::usage_has_screen_push);
  co_return pushes.ok() && pushes.value();
}

// Hands the commands client's pushes to the renderers it pushes for.
control::ScreenSink screen_sink(std::weak_ptr<Core> weak, std::uint64_t serial) {
  return [weak = std::move(weak), serial](control::PushedScreen screen) {
    auto core = weak.lock();
    if (!core) return;
    auto& v = views(*core);
    auto it = v.renderers.find(screen.pane);
    if (it == v.renderers.end() || it->second->push_client != serial) return;
    auto& r = *it->second;
    ombrel::roadStamp("service.screen-in");
    r.pushed = std::move(screen);
    ++r.pushed_count;
    if (push_drawn(*core, v, r)) r.wake.notify();
  };
}

// Asks the commands client to push the pane's screen, once per client. Only
// where the push equals the live capture: this tmux has no capture-pane -W.
asio::awaitable<void> start_push(std::shared_ptr<Core> core, std::shared_ptr<Renderer> r) {
  auto& v = views(*core);
  if (!core->commands || core->commands->is_closed()) co_return;
  const std::uint64_t serial = core->commands->serial();
  if (r->push_client == serial) co_return;
  auto w = co_await capture_takes_w(*core);
  if (!w.ok() || w.value()) co_return;
  if (!co_await takes_screen_push(*core)) co_return;
  if (!live_commands(*core, serial) || r->push_client == serial) co_return;
  control::Control client = *core->commands;
  if (v.push_client != serial) {
    client.set_screen_sink(screen_sink(core->weak_from_this(), serial));
    v.push_client = serial;
  }
  auto reply = co_await client.run(control::screen_push_on(r->pane, push_format()));
  if (reply.ok()) r->push_client = serial;
}

// The pane's screen pushes end with its render loop.
void stop_push(Core& core, const Renderer& r) {
  if (!live_commands(core, r.push_client) || views(core).renderers.contains(r.pane)) return;
  // The line is queued now, before any later renderer of the pane asks again.
  asio::co_spawn(core.executor(), core.commands->run(control::screen_push_off(r.pane)), asio::detached);
}

// The live screen of a push: the same rows, probe fields, filters and image
// layer as a capture of the live view.
Captured screen_from_push(RenderViews& v, Renderer& r, const control::PushedScreen& pushed) {
  std::shared_ptr<const output_filters::Filters> filters;
  if (v.filters) filters = v.filters->snapshot();
  std::vector<std::string> f = split_fields(pushed.probe);
  return assemble(v, r.pane, pushed.rows, f, 0, dimension(f, 3), dimension(f, 4), filters, &r.parsed);
}

}  // namespace

asio::awaitable<LinesResult> capture_lines(Core& core, Cmd command) {
  auto w = co_await capture_takes_w(core);
  if (!w.ok()) co_return w.error();
  if (w.value()) command.arg("-W");
  co_return co_await core.run(std::move(command));
}

asio::awaitable<control::Result<Captured>> capture_screen(Core& core, std::uint32_t pane, std::uint32_t requested,
                                                          bool withFilters) {
  auto& v = views(core);
  std::shared_ptr<const output_filters::Filters> filters;
  if (withFilters && v.filters && requested == 0) filters = v.filters->snapshot();
  std::string format = kProbe8;
  if (filters) format += kProbe9Extra;
  std::string target = "%" + std::to_string(pane);
  Cmd probeCmd = Cmd("display-message").args({"-p", "-t", target, format});
  if (requested == 0) {
    // The live view's capture needs nothing of the probe: both commands go
    // in one round trip, and tmux runs them back to back.
    auto w = co_await capture_takes_w(core);
    if (!w.ok()) co_return w.error();
    Cmd captureCmd = screen_capture_command(pane, 0, 0);
    if (w.value()) captureCmd.arg("-W");
    auto [probe, lines] = co_await core.run_pair(std::move(probeCmd), std::move(captureCmd));
    if (!probe.ok()) co_return probe.error();
    if (!lines.ok()) co_return lines.error();
    std::vector<std::string> f;
    if (!probe.value().empty()) f = split_fields(probe.value().front());
    co_return assemble(v, pane, lines.value(), f, 0, dimension(f, 3), dimension(f, 4), filters);
  }
  auto probe = co_await core.run(std::move(probeCmd));
  if (!probe.ok()) co_return probe.error();
  std::vector<std::string> f;
  if (!probe.value().empty()) f = split_fields(probe.value().front());
  std::uint16_t cols = dimension(f, 3), rows = dimension(f, 4);
  std::uint32_t offset = 0;
  if (f.size() >= 7) {
    if (auto h = parse_u32(f[6])) offset = std::min(requested, *h);
  }
  auto lines = co_await capture_lines(core, screen_capture_command(pane, rows, offset));
  if (!lines.ok()) co_return lines.error();
  co_return assemble(v, pane, lines.value(), f, offset, cols, rows, filters);
}

asio::awaitable<control::Result<Captured>> capture(Core& core, std::uint32_t pane, std::uint32_t offset) {
  co_return co_await capture_screen(core, pane, offset, false);
}

void subscribe(Core& core, std::uint32_t pane, std::string terminalId, Subscriber viewer) {
  auto& v = views(core);
  auto& slot = v.renderers[pane];
  if (!slot) {
    slot = std::make_shared<Renderer>(core.executor(), std::move(terminalId), pane);
    asio::co_spawn(core.executor(), render_loop(core.shared_from_this(), slot), asio::detached);
  }
  slot->viewers.push_back(std::move(viewer));
  wake_capture(*slot);
}

void unsubscribe(Core& core, std::uint32_t pane, std::uint64_t connection, const std::string& streamId) {
  auto& v = views(core);
  auto it = v.renderers.find(pane);
  if (it == v.renderers.end()) return;
  std::erase_if(it->second->viewers,
                [&](const Subscriber& s) { return s.connection == connection && s.stream_id == streamId; });
  wake_capture(*it->second);
}

namespace {

void wake_capture(Core& core, std::uint32_t pane) {
  auto& v = views(core);
  auto it = v.renderers.find(pane);
  if (it != v.renderers.end()) wake_capture(*it->second);
}

}  // namespace

void pane_output(Core& core, std::uint32_t pane) {
  auto& v = views(core);
  auto it = v.renderers.find(pane);
  if (it == v.renderers.end()) return;
  // tmux pushes the screen this output made, on the commands client.
  if (push_drawn(core, v, *it->second)) return;
  wake_capture(*it->second);
}

void scroll(Core& core, std::uint32_t pane, std::int32_t delta) {
  auto& v = views(core);
  auto it = v.renderers.find(pane);
  if (it == v.renderers.end()) return;
  auto& off = it->second->scroll_offset;
  const std::uint32_t before = off;
  if (delta < 0) {
    std::uint64_t grown = static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta));
    off = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, 4294967295ull));
  } else {
    off = static_cast<std::uint32_t>(delta) >= off ? 0 : off - static_cast<std::uint32_t>(delta);
  }
  // An unmoved view needs no capture: input to a live view shows through
  // the pane's own output notice, which comes once tmux has drawn the echo.
  // A capture woken by the keystroke itself would run before the echo and
  // use up the interval the echo then waits for.
  if (off != before) wake_capture(*it->second);
}

void reset_scroll(Core& core, std::uint32_t pane) { scroll(core, pane, 2147483647); }

asio::awaitable<bool> is_pane_session(Core& core, std::uint32_t pane, std::uint32_t session) {
  auto guard = co_await core.state_lock.lock();
  const auto* p = core.state.model.pane(pane);
  co_return !p || p->session == session;
}

asio::awaitable<void> graphics_output(Core& core, const control::Notice& notice) {
  if (notice.graphics.empty()) co_return;
  if (!co_await is_pane_session(core, notice.pane, notice.session)) co_return;
  auto& stores = views(core).images;
  auto& store = stores[notice.pane];
  for (const auto& packet : notice.graphics) store.apply(packet);
  if (store.bitmaps().empty() && !store.transfer()) stores.erase(notice.pane);
}

asio::awaitable<void> placement_output(Core& core, const control::Notice& notice) {
  if (!notice.placement) co_return;
  std::uint32_t pane = notice.placement->pane;  // the line names its pane
  if (!co_await is_pane_session(core, pane, notice.session)) co_return;
  auto& stores = views(core).images;
  auto it = stores.find(pane);
  if (it != stores.end()) it->second.apply_placement(*notice.placement);
  wake_capture(core, pane);
}

void after_refresh(Core& core, const model::Model& before, const model::Model& after) {
  auto& v = views(core);
  std::erase_if(v.images, [&](const auto& entry) {
    const auto* p = after.pane(entry.first);
    return !p || p->dead;
  });
  for (const auto& p : after.panes) {
    const auto* old = before.pane(p.id);
    if (!old || old->width != p.width || old->height != p.height) wake_capture(core, p.id);
  }
}

}  // namespace pelk_tmux::server
