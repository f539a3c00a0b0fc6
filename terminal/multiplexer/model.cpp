#include "terminal/multiplexer/model.hpp"

#include <algorithm>
#include <cstdio>

#include "terminal/multiplexer/ids.hpp"
#include "terminal/multiplexer/numbers.hpp"

namespace pelk_tmux::model {

namespace {

constexpr char kSep = '\x1f';

std::string format(std::initializer_list<const char*> fields) {
  std::string out;
  for (const char* f : fields) {
    if (!out.empty()) out += kSep;
    out += f;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = line.find(kSep, start);
    if (p == std::string_view::npos) {
      out.push_back(line.substr(start));
      break;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

bool flag(std::string_view f) { return f == "1" || f == "on"; }
std::uint32_t u32_or(std::string_view f, std::uint32_t d) { return parse_u32(f).value_or(d); }
std::uint16_t u16_or(std::string_view f, std::uint16_t d) { return parse_u16(f).value_or(d); }
std::uint64_t u64_or(std::string_view f, std::uint64_t d) {
  return parse_decimal(f, 18446744073709551615ull).value_or(d);
}
std::optional<std::string> optional_text(std::string_view f) {
  if (f.empty()) return std::nullopt;
  return std::string(f);
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::optional<std::uint32_t> tmux_id(std::string_view field, char marker) {
  if (field.empty() || field.front() != marker) return std::nullopt;
  return parse_u32(field.substr(1));
}

control::Cmd list_sessions() {
  return control::Cmd("list-sessions")
      .arg("-F")
      .arg(format({"#{session_id}", "#{session_name}", "#{session_created}", "#{@ombrel_workspace_name}",
                   "#{start_time}"}));
}

control::Cmd list_windows() {
  return control::Cmd("list-windows")
      .arg("-a")
      .arg("-F")
      .arg(format({"#{session_id}", "#{window_id}", "#{window_index}", "#{window_active}", "#{window_zoomed_flag}",
                   "#{window_layout}", "#{automatic-rename}", "#{window_name}", "#{window_width}",
                   "#{window_height}"}));
}

control::Cmd list_panes() {
  return control::Cmd("list-panes")
      .arg("-a")
      .arg("-F")
      .arg(format({"#{session_id}", "#{window_id}", "#{pane_id}", "#{pane_active}", "#{pane_dead}", "#{pane_width}",
                   "#{pane_height}", "#{pane_current_path}", "#{pane_title}", "#{host}", "#{pane_current_command}",
                   "#{pane_pid}", "#{@ombrel_pane_name}", "#{@ombrel_tab_name}"}));
}

Model Model::parse(const std::vector<std::string>& sessionLines, const std::vector<std::string>& windowLines,
                   const std::vector<std::string>& paneLines) {
  Model m;
  for (const auto& line : sessionLines) {
    auto f = split(line);
    if (f.size() != 5) continue;
    auto id = tmux_id(f[0], '$');
    if (!id) continue;
    SessionRow row;
    row.id = *id;
    row.name = std::string(f[1]);
    row.created = u64_or(f[2], 0);
    row.workspace_name = optional_text(f[3]);
    row.start_time = u64_or(f[4], 0);
    m.sessions.push_back(std::move(row));
    if (m.id_scope.empty()) m.id_scope = hex(m.sessions.back().start_time);
  }
  for (const auto& line : windowLines) {
    auto f = split(line);
    if (f.size() != 10) continue;
    auto session = tmux_id(f[0], '$');
    auto id = tmux_id(f[1], '@');
    if (!session || !id || m.window(*id)) continue;
    WindowRow row;
    row.session = *session;
    row.id = *id;
    row.index = u32_or(f[2], 0);
    row.active = flag(f[3]);
    row.zoomed = flag(f[4]);
    row.layout = layout::parse(f[5]);
    row.automatic_rename = flag(f[6]);
    row.name = std::string(f[7]);
    row.width = u16_or(f[8], 80);
    row.height = u16_or(f[9], 24);
    m.windows.push_back(std::move(row));
  }
  for (const auto& line : paneLines) {
    auto f = split(line);
    if (f.size() != 14) continue;
    auto session = tmux_id(f[0], '$');
    auto window = tmux_id(f[1], '@');
    auto id = tmux_id(f[2], '%');
    if (!session || !window || !id || m.pane(*id)) continue;
    PaneRow row;
    row.session = *session;
    row.window = *window;
    row.id = *id;
    row.active = flag(f[3]);
    row.dead = flag(f[4]);
    row.width = u16_or(f[5], 80);
    row.height = u16_or(f[6], 24);
    row.current_path = std::string(f[7]);
    row.title = std::string(f[8]);
    row.host = std::string(f[9]);
    row.current_command = std::string(f[10]);
    row.process_id = u32_or(f[11], 0);
    row.pane_name = optional_text(f[12]);
    row.tab_name = optional_text(f[13]);
    m.panes.push_back(std::move(row));
  }
  return m;
}

const SessionRow* Model::session(std::uint32_t number) const {
  for (const auto& s : sessions) {
    if (s.id == number) return &s;
  }
  return nullptr;
}

const WindowRow* Model::window(std::uint32_t number) const {
  for (const auto& w : windows) {
    if (w.id == number) return &w;
  }
  return nullptr;
}

const PaneRow* Model::pane(std::uint32_t number) const {
  for (const auto& p : panes) {
    if (p.id == number) return &p;
  }
  return nullptr;
}

const PaneRow* Model::active_pane(std::uint32_t window) const {
  const PaneRow* first = nullptr;
  for (const auto& p : panes) {
    if (p.window != window) continue;
    if (p.active) return &p;
    if (!first) first = &p;
  }
  return first;
}

std::vector<const WindowRow*> Model::session_windows(std::uint32_t session) const {
  std::vector<const WindowRow*> out;
  for (const auto& w : windows) {
    if (w.session == session) out.push_back(&w);
  }
  std::stable_sort(out.begin(), out.end(), [](const WindowRow* a, const WindowRow* b) { return a->index < b->index; });
  return out;
}

const WindowRow* Model::active_window(std::uint32_t session) const {
  auto list = session_windows(session);
  for (const auto* w : list) {
    if (w->active) return w;
  }
  return list.empty() ? nullptr : list.front();
}

std::vector<const SessionRow*> Model::ordered_sessions(const std::vector<std::string>& order) const {
  std::vector<std::pair<std::size_t, const SessionRow*>> keyed;
  for (const auto& s : sessions) {
    std::string wid = ids::workspace(id_scope, s.id);
    auto it = std::find(order.begin(), order.end(), wid);
    std::size_t pos = it == order.end() ? order.size() : static_cast<std::size_t>(it - order.begin());
    keyed.emplace_back(pos, &s);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second->created != b.second->created) return a.second->created < b.second->created;
    return a.second->id < b.second->id;
  });
  std::vector<const SessionRow*> out;
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

}  // namespace pelk_tmux::model
