// Creating terminals: sessions, windows and split panes, with their start
// directory and program, the numbers of the new objects read back from tmux.
#include <cmath>

#include "terminal/multiplexer/numbers.hpp"
#include "terminal/service/server_ops.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::ops {

using nlohmann::json;
using control::Cmd;

namespace {

constexpr const char* kPrintFormat = "#{session_id} #{window_id} #{pane_id}";

std::string json_quoted(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::uint32_t> marked(std::string_view piece, char marker) {
  if (piece.empty() || piece.front() != marker) return std::nullopt;
  return parse_u32(piece.substr(1));
}

template <class T>
bool is_error(const Outcome<T>& o) {
  return o.index() == 1;
}

}  // namespace

std::vector<std::string> program(const json& params) {
  std::vector<std::string> out;
  if (auto a = params.find("argv"); a != params.end() && a->is_array()) {
    for (const auto& e : *a) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    if (!out.empty()) return out;
  }
  if (auto sh = str_param(params, "shell")) return {*sh};
  return {};
}

std::vector<std::string> cwd_args(const server::Core& core, const json& params) {
  std::string dir;
  if (auto c = str_param(params, "cwd"); c && !c->empty()) {
    dir = *c;
  } else if (core.config().home) {
    dir = text::lossy_utf8(core.config().home->string());
  } else {
    return {};
  }
  std::string doubled;
  for (char ch : dir) {
    doubled += ch;
    if (ch == '#') doubled += '#';
  }
  return {"-c", doubled};
}

Outcome<NewTerminal> created(const std::optional<std::string>& line) {
  if (!line) return OpError::invalid("tmux did not report the new terminal");
  std::vector<std::string_view> pieces;
  std::string_view rest = *line;
  for (int i = 0; i < 3; ++i) {
    auto sp = rest.find(' ');
    pieces.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest = rest.substr(sp + 1);
  }
  std::optional<std::uint32_t> s, w, p;
  if (pieces.size() == 3) {
    s = marked(pieces[0], '$');
    w = marked(pieces[1], '@');
    p = marked(pieces[2], '%');
  }
  if (!s || !w || !p) return OpError::invalid("tmux reported " + json_quoted(*line) + " for the new terminal");
  return NewTerminal{*s, *w, *p};
}

Outcome<std::optional<std::pair<std::uint16_t, std::uint16_t>>> size_params(const json& params) {
  using R = Outcome<std::optional<std::pair<std::uint16_t, std::uint16_t>>>;
  auto read = [&](const char* key, bool& absent) -> std::optional<std::uint16_t> {
    auto it = params.find(key);
    absent = it == params.end() || it->is_null();
    if (absent) return std::nullopt;
    if (!it->is_number_integer()) return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < 1 || v > 1000) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  bool colsAbsent = false, rowsAbsent = false;
  auto cols = read("cols", colsAbsent);
  auto rows = read("rows", rowsAbsent);
  if (colsAbsent && rowsAbsent) return R(std::optional<std::pair<std::uint16_t, std::uint16_t>>());
  if (cols && rows) return R(std::optional<std::pair<std::uint16_t, std::uint16_t>>(std::make_pair(*cols, *rows)));
  return R(OpError::invalid("cols and rows go together, each 1-1000"));
}

namespace {
std::optional<std::string> first_line(const control::LinesResult& r) {
  if (r.value().empty()) return std::nullopt;
  return r.value().front();
}
Cmd session_command(const server::Core& core, const json& params, std::pair<std::uint16_t, std::uint16_t> size,
                    const std::optional<std::string>& name) {
  Cmd cmd = Cmd("new-session").args({"-d", "-P", "-F", kPrintFormat, "-x", std::to_string(size.first), "-y",
                                     std::to_string(size.second)});
  if (name) cmd.args({"-s", *name});
  cmd.args(cwd_args(core, params)).args(program(params));
  return cmd;
}

}  // namespace

asio::awaitable<Outcome<NewTerminal>> new_session(server::Core& core, const json& params,
                                                  std::optional<std::string> workspaceName,
                                                  std::optional<std::string> sessionName) {
  using R = Outcome<NewTerminal>;
  auto size = size_params(params);
  if (is_error(size)) co_return R(std::get<1>(size));
  auto wh = std::get<0>(size).value_or(std::make_pair(core.config().default_cols, core.config().default_rows));
  auto r = co_await core.run(session_command(core, params, wh, sessionName));
  // Someone else made a session of that name meanwhile: tmux names this one.
  if (!r.ok() && sessionName && r.error().text().find("duplicate session") != std::string::npos)
    r = co_await core.run(session_command(core, params, wh, std::nullopt));
  if (!r.ok()) co_return R(OpError::from(r.error()));
  auto t = created(first_line(r));
  if (is_error(t)) co_return t;
  if (workspaceName) {
    Cmd name = Cmd("set-option").args({"-t", "$" + std::to_string(std::get<0>(t).session), "@ombrel_workspace_name",
                                       *workspaceName});
    auto n = co_await core.run(std::move(name));
    if (!n.ok()) co_return R(OpError::from(n.error()));
  }
  co_return t;
}

asio::awaitable<Outcome<NewTerminal>> new_window(server::Core& core, std::optional<std::uint32_t> session,
                                                 const json& params, std::optional<std::string> windowName) {
  using R = Outcome<NewTerminal>;
  if (!session) {
    // The server has no session yet: the first one carries the name the
    // service was set up for, the one the pages and the headset show.
    std::optional<std::string> name;
    if (!core.config().session.empty()) name = core.config().session;
    auto t = co_await new_session(core, params, std::nullopt, std::move(name));
    if (is_error(t) || !windowName) co_return t;
    Cmd rename = Cmd("rename-window").args({"-t", "@" + std::to_string(std::get<0>(t).window), *windowName});
    auto r = co_await core.run(std::move(rename));
    if (!r.ok()) co_return R(OpError::from(r.error()));
    co_return t;
  }
  // The size is checked before anything is created, so a refused request leaves nothing behind.
  auto size = size_params(params);
  if (is_error(size)) co_return R(std::get<1>(size));
  Cmd cmd = Cmd("new-window").args({"-P", "-F", kPrintFormat, "-t", "$" + std::to_string(*session) + ":"});
  if (windowName) cmd.args({"-n", *windowName});
  cmd.args(cwd_args(core, params)).args(program(params));
  auto r = co_await core.run(std::move(cmd));
  if (!r.ok()) co_return R(OpError::from(r.error()));
  auto t = created(first_line(r));
  if (is_error(t)) co_return t;
  if (auto wh = std::get<0>(size)) {
    Cmd resize = Cmd("resize-window").args({"-t", "@" + std::to_string(std::get<0>(t).window), "-x",
                                            std::to_string(wh->first), "-y", std::to_string(wh->second)});
    auto rr = co_await core.run(std::move(resize));
    if (!rr.ok()) co_return R(OpError::from(rr.error()));
  }
  co_return t;
}

asio::awaitable<Outcome<NewTerminal>> split(server::Core& core, std::uint32_t pane, std::string direction,
                                            std::optional<double> ratio, const json& params) {
  using R = Outcome<NewTerminal>;
  std::string axis;
  bool before = false;
  if (direction == "up") {
    axis = "-v";
    before = true;
  } else if (direction == "down") {
    axis = "-v";
  } else if (direction == "left") {
    axis = "-h";
    before = true;
  } else if (direction == "right") {
    axis = "-h";
  } else {
    co_return R(OpError::invalid("direction " + json_quoted(direction) + " is not left, right, up or down"));
  }
  double r = (ratio && std::isfinite(*ratio) && *ratio > 0.0 && *ratio < 1.0) ? *ratio : 0.5;
  double share = before ? r : 1.0 - r;
  auto percent = static_cast<long long>(std::llround(share * 100.0));
  if (percent <= 0) percent = 1;
  if (percent >= 99) percent = 99;
  Cmd cmd = Cmd("split-window").args({"-P", "-F", kPrintFormat, "-t", "%" + std::to_string(pane), axis});
  if (before) cmd.arg("-b");
  cmd.args({"-l", std::to_string(percent) + "%"});
  cmd.args(cwd_args(core, params)).args(program(params));
  auto res = co_await core.run(std::move(cmd));
  if (!res.ok()) co_return R(OpError::from(res.error()));
  co_return created(first_line(res));
}

asio::awaitable<std::optional<OpError>> keep_on_exit(server::Core& core, const json& params, std::uint32_t pane) {
  auto onExit = str_param(params, "on_exit");
  if (!onExit || *onExit != "keep") co_return std::nullopt;
  Cmd cmd = Cmd("set-option").args({"-p", "-t", "%" + std::to_string(pane), "remain-on-exit", "on"});
  auto r = co_await core.run(std::move(cmd));
  if (!r.ok()) co_return OpError::from(r.error());
  co_return std::nullopt;
}

asio::awaitable<Value> created_path(server::Core& core, NewTerminal t) {
  if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
  std::string scope;
  {
    auto guard = co_await core.state_lock.lock();
    scope = core.state.model.id_scope;
  }
  co_return Value(json{{"kind", "terminal"},
                       {"workspace_id", ids::workspace(scope, t.session)},
                       {"screen_id", ids::screen(scope, t.window)},
                       {"pane_id", ids::pane(scope, t.pane)},
                       {"tab_id", ids::tab(scope, t.pane)},
                       {"terminal_id", ids::terminal(scope, t.pane)}});
}

asio::awaitable<std::optional<Value>> creating_operation(server::Core& core, const model::Model& m,
                                                         const std::string& name, const json& params) {
  using V = std::optional<Value>;
  auto finish = [&](Outcome<NewTerminal> t) -> asio::awaitable<V> {
    if (is_error(t)) co_return V(Value(std::get<1>(t)));
    co_return V(co_await created_path(core, std::get<0>(t)));
  };
  if (name == "workspace.create") {
    if (str_param(params, "initial_content") == "empty") co_return V(Value(OpError::unsupported("empty workspaces")));
    auto t = co_await new_session(core, params, str_param(params, "name"), std::nullopt);
    if (is_error(t)) co_return V(Value(std::get<1>(t)));
    co_await focus_workspace_of(core, std::get<0>(t).session);
    co_return co_await finish(t);
  }
  if (name == "workspace.run" || name == "screen.create" || name == "tab.create_terminal") {
    auto target = co_await session_target(core, m, params);
    if (target.index() == 1) co_return V(Value(std::get<1>(target)));
    auto session = std::get<0>(target);
    auto t = co_await new_window(core, session, params, str_param(params, "name"));
    if (is_error(t)) co_return V(Value(std::get<1>(t)));
    if (name == "workspace.run") {
      if (auto e = co_await keep_on_exit(core, params, std::get<0>(t).pane)) co_return V(Value(*e));
    } else if (session) {
      co_await focus_workspace_of(core, *session);
    }
    co_return co_await finish(t);
  }
  if (name == "pane.create") {
    std::optional<std::uint32_t> window;
    if (str_param(params, "screen")) {
      auto w = window_target(m, params);
      if (w.index() == 1) co_return V(Value(std::get<1>(w)));
      window = std::get<0>(w);
    } else {
      auto target = co_await session_target(core, m, params);
      if (target.index() == 1) co_return V(Value(std::get<1>(target)));
      if (auto session = std::get<0>(target)) {
        if (const auto* w = m.active_window(*session)) window = w->id;
      }
    }
    const model::PaneRow* active = window ? m.active_pane(*window) : nullptr;
    if (active) co_return co_await finish(co_await split(core, active->id, "right", std::nullopt, params));
    co_return co_await finish(co_await new_window(core, std::nullopt, params, std::nullopt));
  }
  if (name == "pane.split") {
    auto p = pane_target(m, params);
    if (p.index() == 1) co_return V(Value(std::get<1>(p)));
    auto direction = str_param(params, "direction");
    if (!direction) co_return V(Value(OpError::invalid("direction is required")));
    if (auto vw = params.find("viewport_width"); vw != params.end() && !vw->is_null()) {
      co_return V(Value(OpError::unsupported("pane.split with viewport_width")));
    }
    std::optional<double> ratio;
    if (auto r = params.find("ratio"); r != params.end() && r->is_number()) ratio = r->get<double>();
    co_return co_await finish(co_await split(core, std::get<0>(p), *direction, ratio, params));
  }
  if (name == "pane.run") {
    auto p = pane_target(m, params);
    if (p.index() == 1) co_return V(Value(std::get<1>(p)));
    auto t = co_await split(core, std::get<0>(p), "right", std::nullopt, params);
    if (is_error(t)) co_return V(Value(std::get<1>(t)));
    if (auto e = co_await keep_on_exit(core, params, std::get<0>(t).pane)) co_return V(Value(*e));
    if (auto tabName = str_param(params, "name")) {
      Cmd cmd = Cmd("set-option").args({"-p", "-t", "%" + std::to_string(std::get<0>(t).pane), "@ombrel_tab_name", *tabName});
      auto r = co_await core.run(std::move(cmd));
      if (!r.ok()) co_return V(Value(OpError::from(r.error())));
    }
    co_return co_await finish(t);
  }
  co_return std::nullopt;
}

}  // namespace pelk_tmux::ops
