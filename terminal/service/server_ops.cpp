/*
 * Runs named operations on a tmux server and answers each with JSON or an OpError. operation()
 * copies the model, picks a handler by name, and the handler resolves the ids in params to tmux
 * numbers, sends its commands through the core and usually ends in resource(), which refreshes and
 * reads back the changed object. The model copy is taken once, before the commands run, so state
 * after a command has to come from a refresh. Workspace focus, workspace order and frontend
 * projections live in core.store, not in tmux. An Outcome holds its result at index 0 and its
 * error at index 1.
 */
#include "terminal/service/server_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/log.hpp"
#include "terminal/multiplexer/numbers.hpp"

namespace pelk_tmux::ops {

using nlohmann::json;
using control::Cmd;

namespace {

// is_mutation() counts a dotted name as a mutation unless it stands here, so a new read-only
// operation must be added. The size is written out: one name too many fails to compile, while a
// size set too high pads the array with empty names.
constexpr std::array<std::string_view, 14> kReads = {
    "session.snapshot",     "session.events", "terminal.attach",         "terminal.viewer.resize",
    "terminal.viewer.release", "terminal.process.get", "terminal.copy", "terminal.screen.read",
    "terminal.wait",        "terminal.wait_exit", "frontend_projection.get", "stream.cancel",
    "request.cancel",       "ombrel.terminal.size.set"};

// The marker is the sigil tmux uses for stable ids: '$' for a session, '@' for a window, '%' for a
// pane. Thus '%' and 7 give "%7", which still means the same pane after names or indexes change.
std::string tmux_target(char marker, std::uint32_t n) { return std::string(1, marker) + std::to_string(n); }

// The JSON library keeps signed and unsigned integers apart, and a non-negative value may be held
// as either, so both are accepted. 3 passes; -1, 3.0 and "3" give nullopt.
std::optional<std::uint64_t> json_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Call it only once r.ok() is false, because it reads the error side of the result.
Value error_of(const control::LinesResult& r) { return OpError::from(r.error()); }

}  // namespace

bool is_supported(std::string_view name) {
  if (name == "ombrel.terminal.size.set") return true;
  const auto& names = server::operation_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The list is searched first, then a dot decides: an empty or undotted name is no mutation, while
// an unknown dotted name is one. Whether the name is supported is a separate question for
// is_supported().
bool is_mutation(std::string_view name) {
  if (std::find(kReads.begin(), kReads.end(), name) != kReads.end()) return false;
  return name.find('.') != std::string_view::npos;
}

// A missing key, a value that is not a string and params that are not an object all give nullopt,
// so {"name": 5} is handled as if no name were sent. An empty string counts as present.
std::optional<std::string> str_param(const json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {
// The word serves both as the key looked up in params and as the kind named in not-found errors,
// so changing one changes the request format.
std::string_view word(ids::Kind kind) {
  switch (kind) {
    case ids::Kind::workspace: return "workspace";
    case ids::Kind::screen: return "screen";
    case ids::Kind::pane: return "pane";
    case ids::Kind::tab: return "tab";
    case ids::Kind::terminal: return "terminal";
  }
  return "";
}
}  // namespace

// Only decodes the id under the model's scope. Whether the object still exists is not checked
// here; callers leave that to the tmux command they run next.
Outcome<std::uint32_t> number(const model::Model& m, ids::Kind kind, std::string_view id) {
  auto n = ids::number(kind, m.id_scope, id);
  if (!n) return OpError::not_found(word(kind), id);
  return *n;
}

// Terminal, tab and pane ids all resolve to a tmux pane number. Unlike number(), this also
// requires the pane to be in m, which is what lets callers dereference m.pane() on the result.
Outcome<std::uint32_t> pane_by_id(const model::Model& m, ids::Kind kind, std::string_view id) {
  auto n = ids::number(kind, m.id_scope, id);
  if (!n || !m.pane(*n)) return OpError::not_found(word(kind), id);
  return *n;
}

Outcome<std::uint32_t> pane_target(const model::Model& m, const json& params) {
  // The first key present decides, in this order. A terminal id that cannot be found is an error
  // even when a valid pane id stands beside it.
  for (auto kind : {ids::Kind::terminal, ids::Kind::tab, ids::Kind::pane}) {
    auto id = str_param(params, word(kind));
    if (!id) continue;
    return pane_by_id(m, kind, *id);
  }
  return OpError::invalid("name a terminal, tab or pane");
}

// A screen id wins over the pane-level keys; without one, the window is the one that holds the
// target pane.
Outcome<std::uint32_t> window_target(const model::Model& m, const json& params) {
  if (auto id = str_param(params, "screen")) {
    auto n = ids::number(ids::Kind::screen, m.id_scope, *id);
    if (!n || !m.window(*n)) return OpError::not_found("screen", *id);
    return *n;
  }
  auto p = pane_target(m, params);
  if (p.index() == 1) return std::get<1>(p);
  // pane_target() returns only panes found in this same m, so the pointer is not null.
  return m.pane(std::get<0>(p))->window;
}

// Picks a session from the most explicit source to the least: a workspace id, the owner of a
// screen or pane, the stored focus, then the first session in order. An id that is given but not
// found is an error and does not fall through. An empty optional means there are no sessions, and
// callers have to test for it.
asio::awaitable<Outcome<std::optional<std::uint32_t>>> session_target(server::Core& core, const model::Model& m,
                                                                       const json& params) {
  using R = Outcome<std::optional<std::uint32_t>>;
  if (auto id = str_param(params, "workspace")) {
    auto n = ids::number(ids::Kind::workspace, m.id_scope, *id);
    if (!n || !m.session(*n)) co_return R(OpError::not_found("workspace", *id));
    co_return R(std::optional<std::uint32_t>(*n));
  }
  // This loop only finds out whether a narrower key is present; window_target() applies its own
  // order of precedence to the whole params.
  for (const char* key : {"screen", "terminal", "tab", "pane"}) {
    if (str_param(params, key)) {
      auto w = window_target(m, params);
      if (w.index() == 1) co_return R(std::get<1>(w));
      co_return R(std::optional<std::uint32_t>(m.window(std::get<0>(w))->session));
    }
  }
  // The stored focus can outlive its session, so it counts only if it still decodes and the
  // session is in the model.
  if (const auto& focused = core.store.data().focused_workspace) {
    auto n = ids::number(ids::Kind::workspace, m.id_scope, *focused);
    if (n && m.session(*n)) co_return R(std::optional<std::uint32_t>(*n));
  }
  auto ordered = m.ordered_sessions({});
  if (ordered.empty()) co_return R(std::optional<std::uint32_t>());
  co_return R(std::optional<std::uint32_t>(ordered.front()->id));
}

// Refreshes first, so that the reply shows the effect of commands just run. The strings are taken
// by value because they must live across the suspensions.
asio::awaitable<Value> resource(server::Core& core, std::string kind, std::string id) {
  if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
  // doc points into core.state, so the guard is held until the JSON has been copied into the
  // reply.
  auto guard = co_await core.state_lock.lock();
  const json* doc = core.state.resources.get(kind, id);
  if (!doc) co_return Value(OpError::not_found(kind, id));
  co_return Value(*doc);
}

// Records the session's workspace as the focused one in the store; no tmux command is sent. If it
// already has the focus, the save is skipped.
asio::awaitable<void> focus_workspace_of(server::Core& core, std::uint32_t session) {
  model::Model m = co_await core.model_copy();
  std::string id = ids::workspace(m.id_scope, session);
  auto& data = core.store.data();
  if (data.focused_workspace == id) co_return;
  data.focused_workspace = id;
  if (auto ec = core.store.save()) {
    // A failed save does not fail the operation; the focus stays in memory.
    (void)ec;
  }
}

namespace {

asio::awaitable<Value> session_snapshot(server::Core& core) {
  if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
  auto guard = co_await core.state_lock.lock();
  co_return Value(core.snapshot(core.state));
}

asio::awaitable<Value> session_shutdown(server::Core& core) {
  auto r = co_await core.run(Cmd("kill-server"));
  // A server that is already gone counts as success, so shutting down twice gives no error.
  if (!r.ok() && !r.error().no_server()) co_return error_of(r);
  // The server winds down after it answers. Wait until a one-shot child
  // finds none, so that the refresh below publishes every deletion before
  // the reply and a command right after the reply starts a fresh server.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The pauses add up to at most 200 x 25 ms, about five seconds. Only a no-server error ends the
  // loop early; after the last attempt the shutdown goes on regardless.
  for (int attempt = 0; attempt < 200; ++attempt) {
    Cmd probe = Cmd("list-sessions").args({"-F", "#{session_id}"});
    auto check = co_await core.config().tmux.oneshot(std::move(probe));
    if (!check.ok() && check.error().no_server()) break;
    pause.expires_after(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    // redirect_error puts a timer error into ec instead of throwing. It is ignored because the
    // wait is only a delay.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A control client that has not yet seen its server go fails the refresh
  // ("the tmux control client exited"): ask again for a little while.
  for (int attempt = 0; attempt < 40; ++attempt) {
    // refresh() returns an optional error, so an empty result means success. The pauses here total
    // at most one second.
    if (!co_await core.refresh()) break;
    pause.expires_after(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Value(json{{"accepted", true}});
}

// The name goes into a user option on the session, so tmux's own session name stays as it is. The
// target may be given by any key session_target() understands.
asio::awaitable<Value> workspace_rename(server::Core& core, const model::Model& m, const json& params) {
  auto target = co_await session_target(core, m, params);
  if (target.index() == 1) co_return Value(std::get<1>(target));
  auto session = std::get<0>(target);
  // Reached when tmux has no sessions at all, since session_target() otherwise falls back to one.
  if (!session) co_return Value(OpError::invalid("name a workspace"));
  auto name = str_param(params, "name");
  if (!name) co_return Value(OpError::invalid("name is required"));
  Cmd cmd = Cmd("set-option").args({"-t", tmux_target('$', *session), "@ombrel_workspace_name", *name});
  auto r = co_await core.run(std::move(cmd));
  if (!r.ok()) co_return error_of(r);
  co_return co_await resource(core, "workspace", ids::workspace(m.id_scope, *session));
}

asio::awaitable<Value> workspace_focus(server::Core& core, const model::Model& m, const json& params) {
  auto id = str_param(params, "workspace");
  if (!id) co_return Value(OpError::invalid("name a workspace"));
  auto n = ids::number(ids::Kind::workspace, m.id_scope, *id);
  if (!n || !m.session(*n)) co_return Value(OpError::not_found("workspace", *id));
  co_await focus_workspace_of(core, *n);
  co_return co_await resource(core, "workspace", *id);
}

asio::awaitable<Value> workspace_move(server::Core& core, const model::Model& m, const json& params) {
  auto id = str_param(params, "workspace");
  if (!id) co_return Value(OpError::invalid("name a workspace"));
  std::optional<std::uint64_t> index;
  // Indexing a const json with an absent key is undefined, hence the contains() test. operation()
  // has already made sure that params is an object.
  if (params.contains("index")) index = json_unsigned(params["index"]);
  if (!index) co_return Value(OpError::invalid("index is required"));
  std::vector<std::string> order;
  // Starting from the sessions in the model, arranged by the stored order, makes the saved list
  // cover the present sessions.
  for (const auto* s : m.ordered_sessions(core.store.data().workspace_order)) order.push_back(ids::workspace(m.id_scope, s->id));
  auto it = std::find(order.begin(), order.end(), *id);
  if (it == order.end()) co_return Value(OpError::not_found("workspace", *id));
  order.erase(it);
  // The index counts places after the workspace has been taken out. With A, B, C, moving A to 1
  // leaves B, C and then gives B, A, C; an index of 9 is cut to 2, the end. The minimum is taken
  // in 64 bits, before the value is narrowed.
  std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(*index, order.size()));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), *id);
  core.store.data().workspace_order = order;
  if (auto ec = core.store.save()) co_return Value(OpError{"could not save workspace order: " + ec.message(), "operation.failed"});
  co_return co_await resource(core, "workspace", *id);
}

asio::awaitable<Value> workspace_close(server::Core& core, const model::Model& m, const json& params) {
  auto id = str_param(params, "workspace");
  if (!id) co_return Value(OpError::invalid("name a workspace"));
  auto n = number(m, ids::Kind::workspace, *id);
  if (n.index() == 1) co_return Value(std::get<1>(n));
  Cmd cmd = Cmd("kill-session").args({"-t", tmux_target('$', std::get<0>(n))});
  auto r = co_await core.run(std::move(cmd));
  if (!r.ok()) co_return error_of(r);
  // Without this refresh the reply could arrive while the core still lists the closed workspace.
  if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
  co_return Value(json::object());
}

// Handles four names; the last branch stands for screen.layout.undo, so a further name sent here
// would need a branch of its own.
asio::awaitable<Value> screen_op(server::Core& core, const model::Model& m, const json& params, std::string_view op) {
  auto w = window_target(m, params);
  if (w.index() == 1) co_return Value(std::get<1>(w));
  std::uint32_t window = std::get<0>(w);
  std::string t = tmux_target('@', window);
  Cmd cmd("select-window");
  if (op == "screen.rename") {
    auto name = str_param(params, "name");
    // With no name given, naming goes back to tmux by turning automatic-rename on. An explicit
    // rename-window turns it off for that window.
    cmd = name ? Cmd("rename-window").args({"-t", t, *name}) : Cmd("set-option").args({"-w", "-t", t, "automatic-rename", "on"});
  } else if (op == "screen.focus") {
    cmd = Cmd("select-window").args({"-t", t});
  } else if (op == "screen.close") {
    cmd = Cmd("kill-window").args({"-t", t});
  } else {
    cmd = Cmd("select-layout").args({"-o", "-t", t});
  }
  auto r = co_await core.run(std::move(cmd));
  if (!r.ok()) co_return error_of(r);
  if (op == "screen.close") {
    if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
    // A closed screen has no resource to read back, so success is an empty object.
    co_return Value(json::object());
  }
  if (op == "screen.focus") {
    // Focusing a window does not move the stored workspace focus, so it is brought along here.
    if (const auto* row = m.window(window)) co_await focus_workspace_of(core, row->session);
  }
  co_return co_await resource(core, "screen", ids::screen(m.id_scope, window));
}

// Runs the commands in order and stops at the first failure; those already run are not undone.
// Success is a null JSON value, which callers only test with failed().
asio::awaitable<Value> run_all(server::Core& core, std::vector<Cmd> cmds) {
  for (auto& cmd : cmds) {
    auto r = co_await core.run(std::move(cmd));
    if (!r.ok()) co_return error_of(r);
  }
  co_return Value(json());
}

asio::awaitable<Value> pane_op(server::Core& core, const model::Model& m, const json& params, std::string_view op) {
  auto p = pane_target(m, params);
  if (p.index() == 1) co_return Value(std::get<1>(p));
  std::uint32_t pane = std::get<0>(p);
  // The row points into m, which lives in operation()'s frame until this coroutine has finished.
  // pane_target() has already found the pane there.
  const model::PaneRow& row = *m.pane(pane);
  std::string t = tmux_target('%', pane);
  std::string paneId = ids::pane(m.id_scope, pane);
  std::vector<Cmd> cmds;

  if (op == "pane.close" || op == "tab.close") {
    if (auto err = co_await close_pane(core, pane)) co_return Value(*err);
    co_return Value(json::object());
  }
  if (op == "pane.focus" || op == "tab.focus") {
    // select-pane changes only the active pane inside a window, so the window is made current as
    // well.
    cmds.push_back(Cmd("select-window").args({"-t", tmux_target('@', row.window)}));
    cmds.push_back(Cmd("select-pane").args({"-t", t}));
    Value v = co_await run_all(core, std::move(cmds));
    if (failed(v)) co_return v;
    co_await focus_workspace_of(core, row.session);
    if (op == "tab.focus") co_return co_await resource(core, "tab", ids::tab(m.id_scope, pane));
    co_return co_await resource(core, "pane", paneId);
  }
  if (op == "pane.rename" || op == "tab.rename") {
    // Pane and tab share one tmux pane, so their names are kept in two separate options.
    std::string option = op == "pane.rename" ? "@ombrel_pane_name" : "@ombrel_tab_name";
    auto name = str_param(params, "name");
    // No name means -u, which removes the option instead of storing an empty name.
    cmds.push_back(name ? Cmd("set-option").args({"-p", "-t", t, option, *name})
                        : Cmd("set-option").args({"-p", "-u", "-t", t, option}));
    Value v = co_await run_all(core, std::move(cmds));
    if (failed(v)) co_return v;
    if (op == "tab.rename") co_return co_await resource(core, "tab", ids::tab(m.id_scope, pane));
    co_return co_await resource(core, "pane", paneId);
  }
  if (op == "pane.focus_direction") {
    auto direction = str_param(params, "direction");
    // A missing direction and an unknown one both leave the flag empty and get the same error.
    std::string flag = !direction             ? ""
                       : *direction == "left"  ? "-L"
                       : *direction == "right" ? "-R"
                       : *direction == "up"    ? "-U"
                       : *direction == "down"  ? "-D"
                                               : "";
    if (flag.empty()) co_return Value(OpError::invalid("direction is left, right, up or down"));
    // tmux wraps around at the window's edge; a pane at that edge has nothing
    // in that direction.
    std::string edge = *direction == "left" ? "#{pane_at_left}" : *direction == "right" ? "#{pane_at_right}"
                       : *direction == "up" ? "#{pane_at_top}"   : "#{pane_at_bottom}";
    Cmd probe = Cmd("display-message").args({"-p", "-t", t, edge});
    auto atEdge = co_await core.run(std::move(probe));
    if (!atEdge.ok()) co_return error_of(atEdge);
    if (!atEdge.value().empty() && atEdge.value().front() == "1") {
      // Nothing lies that way: the focus stays where it is.
      co_return co_await resource(core, "pane", paneId);
    }
    cmds.push_back(Cmd("select-pane").args({"-t", t, flag}));
    Value v = co_await run_all(core, std::move(cmds));
    if (failed(v)) co_return v;
    if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
    // m predates the move, so the pane that now has the focus is read from a fresh copy. If the
    // window has no active pane there, the starting pane is reported.
    model::Model fresh = co_await core.model_copy();
    const auto* active = fresh.active_pane(row.window);
    std::uint32_t now = active ? active->id : pane;
    co_return co_await resource(core, "pane", ids::pane(fresh.id_scope, now));
  }
  if (op == "pane.swap") {
    auto other = str_param(params, "other_pane");
    if (!other) co_return Value(OpError::invalid("other_pane is required"));
    // The other pane's id is only decoded; if that pane is gone, swap-pane reports it.
    auto n = number(m, ids::Kind::pane, *other);
    if (n.index() == 1) co_return Value(std::get<1>(n));
    cmds.push_back(Cmd("swap-pane").args({"-s", t, "-t", tmux_target('%', std::get<0>(n))}));
    Value v = co_await run_all(core, std::move(cmds));
    if (failed(v)) co_return v;
    co_return co_await resource(core, "pane", paneId);
  }
  if (op == "pane.zoom") {
    const auto* window = m.window(row.window);
    const auto* active = m.active_pane(row.window);
    bool windowZoomed = window && window->zoomed;
    // Zoom belongs to the window and shows its active pane, so this pane is zoomed only if it is
    // also the active one.
    bool zoomed = windowZoomed && active && active->id == pane;
    // Without a boolean "enabled" the operation toggles.
    bool enabled = !zoomed;
    if (auto e = params.find("enabled"); e != params.end() && e->is_boolean()) enabled = e->get<bool>();
    if (enabled != zoomed) {
      // resize-pane -Z toggles the window's zoom, so an existing zoom is dropped first. With %3
      // zoomed and %5 asked for, the first -Z unzooms, %5 is selected, and the second -Z zooms it.
      // Turning zoom off for %3 needs just the first command. Asking to unzoom %5 while %3 is
      // zoomed changes nothing.
      if (windowZoomed) cmds.push_back(Cmd("resize-pane").args({"-Z", "-t", t}));
      if (enabled) {
        cmds.push_back(Cmd("select-pane").args({"-t", t}));
        cmds.push_back(Cmd("resize-pane").args({"-Z", "-t", t}));
      }
      Value v = co_await run_all(core, std::move(cmds));
      if (failed(v)) co_return v;
    }
    co_return co_await resource(core, "pane", paneId);
  }
  // pane.split_ratio.set
  auto splitId = str_param(params, "split_id");
  if (!splitId) co_return Value(OpError::invalid("split_id is required"));
  auto r = params.find("ratio");
  // Both bounds are excluded: 0 and 1 are refused, as is a ratio sent as a string.
  if (r == params.end() || !r->is_number() || !(r->get<double>() > 0.0 && r->get<double>() < 1.0)) {
    co_return Value(OpError::invalid("ratio is between 0 and 1"));
  }
  double ratio = r->get<double>();
  const auto* window = m.window(row.window);
  if (!window) co_return Value(OpError::not_found("screen", ""));
  std::optional<layout::SplitInfo> split;
  // A window without a layout leaves split empty and ends in the same not-found error as an
  // unknown split id.
  if (window->layout) split = layout::find_split(m.id_scope, window->id, *window->layout, *splitId);
  if (!split || split->panes.empty()) co_return Value(OpError::not_found("split", *splitId));
  // One cell is taken off before the ratio applies. With a total of 81, a ratio of 0.25 gives 20
  // cells; 0.001 rounds to 0 and is raised to 1 below.
  double exact = ratio * (static_cast<double>(split->total) - 1.0);
  auto size = static_cast<std::int64_t>(std::llround(exact));
  if (size < 1) size = 1;
  // The split's first pane is resized, which need not be the pane named in params; that one only
  // leads to the window and forms the reply.
  cmds.push_back(Cmd("resize-pane").args({"-t", tmux_target('%', split->panes.front()), split->horizontal ? "-x" : "-y",
                                         std::to_string(size)}));
  Value v = co_await run_all(core, std::move(cmds));
  if (failed(v)) co_return v;
  co_return co_await resource(core, "pane", paneId);
}

// Writes out only on success, where it returns a null JSON value; otherwise the error names the
// key. A length of 128 passes, 129 and empty do not.
Value bounded(const json& params, const char* key, std::string& out) {
  auto v = str_param(params, key);
  if (!v || v->empty() || v->size() > 128) return OpError::invalid(std::string(key) + " is required (1-128 characters)");
  out = *v;
  return json();
}

asio::awaitable<Value> projection_get(server::Core& core, const json& params) {
  auto key = str_param(params, "frontend_projection");
  if (!key) co_return Value(OpError::invalid("name a frontend_projection"));
  auto it = core.store.data().projections.find(*key);
  if (it == core.store.data().projections.end()) co_return Value(OpError::not_found("frontend_projection", *key));
  co_return Value(store::Store::snapshot(*key, core.session_id(), it->second));
}

asio::awaitable<Value> projection_put(server::Core& core, const json& params) {
  auto key = str_param(params, "frontend_projection");
  if (!key) co_return Value(OpError::invalid("name a frontend_projection"));
  store::Projection next;
  // Each required key is paired with the member it fills, and the first bad one ends the request
  // before the store is touched.
  for (auto [name, field] : {std::pair{"frontend_id", &next.frontend_id}, std::pair{"window_id", &next.window_id},
                             std::pair{"generation", &next.generation}}) {
    Value v = bounded(params, name, *field);
    if (failed(v)) co_return v;
  }
  if (!params.contains("projection")) co_return Value(OpError::invalid("projection is required"));
  next.projection = params["projection"];
  std::optional<std::uint64_t> expected;
  if (auto e = params.find("expected_projection_revision"); e != params.end()) {
    if (e->is_string()) {
      // The revision may also come as a decimal string; one that does not parse is an error.
      expected = parse_decimal(e->get_ref<const std::string&>(), 18446744073709551615ull);
      if (!expected) co_return Value(OpError::invalid("bad expected_projection_revision"));
    } else {
      expected = json_unsigned(*e);
    }
  }
  // No co_await stands between this lookup and the save, so no other coroutine on the same thread
  // can slip in after the revision check. Keep it so when adding steps.
  auto& projections = core.store.data().projections;
  auto existing = projections.find(*key);
  // A copy, because the entry is overwritten below and must be put back if the save fails.
  std::optional<store::Projection> previous;
  if (existing != projections.end()) previous = existing->second;
  // A key with no projection counts as revision 0, so expecting 0 matches one not yet stored, and
  // its first write gets 1. With 4 stored, expecting 3 is a conflict and expecting 4 writes 5.
  // With no expectation the write goes through unchecked.
  std::uint64_t current = previous ? previous->revision : 0;
  if (expected && *expected != current) {
    co_return Value(OpError{"projection revision conflict: expected " + std::to_string(*expected) + ", current " +
                                std::to_string(current),
                            "revision.conflict"});
  }
  next.revision = current + 1;
  // Built before the refresh suspends, so the reply describes this write even if another one
  // follows meanwhile.
  json doc = store::Store::snapshot(*key, core.session_id(), next);
  projections[*key] = next;
  if (auto ec = core.store.save()) {
    // Memory goes back to what it held before: the old projection, or no entry if the key was new.
    if (previous) {
      projections[*key] = *previous;
    } else {
      projections.erase(*key);
    }
    co_return Value(OpError{"could not save window layout: " + ec.message(), "operation.failed"});
  }
  if (auto err = co_await core.refresh()) co_return Value(OpError::from(*err));
  co_return Value(std::move(doc));
}

}  // namespace

// Returns nullopt once the pane is gone. An error from the kill or from the refresh after it is
// not final, and is checked against what tmux itself reports.
asio::awaitable<std::optional<OpError>> close_pane(server::Core& core, std::uint32_t pane) {
  std::string t = tmux_target('%', pane);
  Cmd kill = Cmd("kill-pane").args({"-t", t});
  auto r = co_await core.run(std::move(kill));
  std::optional<control::TmuxError> error;
  if (!r.ok()) error = r.error();
  if (!error) error = co_await core.refresh();
  if (!error) co_return std::nullopt;
  // Killing the server's last pane ends the tmux server, and with it the
  // control client; while it winds down its commands fail oddly ("no current
  // target"). The pane is closed when a one-shot child finds no server, or a
  // server without that pane.
  // A server caught mid-exit may drop the probe ("lost server"): ask again
  // for a little while.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // At most 20 pauses of 25 ms, half a second. A probe that fails for another reason than a
  // missing server is tried again; a probe that answers settles the matter at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Cmd probe = Cmd("list-panes").args({"-a", "-F", "#{pane_id}"});
    auto check = co_await core.config().tmux.oneshot(std::move(probe));
    if (!check.ok() && check.error().no_server()) co_return std::nullopt;
    if (check.ok()) {
      // Each output line is one bare pane id, so whole lines are compared and "%1" does not match
      // "%12".
      if (std::find(check.value().begin(), check.value().end(), t) == check.value().end()) {
        co_return std::nullopt;  // the next refresh catches the model up
      }
      break;
    }
    pause.expires_after(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The pane is still there or the probes gave no answer, so the caller gets the first error, not
  // the probe's.
  co_return OpError::from(*error);
}


// The core, name and params are taken by value so that the coroutine's frame keeps them alive
// across suspensions; the handlers borrow them, and m, by reference.
asio::awaitable<Value> operation(std::shared_ptr<server::Core> core, std::string name, json params) {
  // Later code calls contains() and find() on params as an object, so other JSON types are turned
  // into an empty object.
  if (!params.is_object()) params = json::object();
  model::Model m = co_await core->model_copy();
  if (name.empty()) co_return Value(OpError::invalid("operation is required"));
  if (name == "session.snapshot") co_return co_await session_snapshot(*core);
  if (name == "session.shutdown") co_return co_await session_shutdown(*core);
  if (name == "workspace.rename") co_return co_await workspace_rename(*core, m, params);
  if (name == "workspace.focus") co_return co_await workspace_focus(*core, m, params);
  if (name == "workspace.move") co_return co_await workspace_move(*core, m, params);
  if (name == "workspace.close") co_return co_await workspace_close(*core, m, params);
  if (name == "screen.rename" || name == "screen.focus" || name == "screen.close" || name == "screen.layout.undo") {
    co_return co_await screen_op(*core, m, params, name);
  }
  // An empty result passes the name on to the checks below.
  if (auto v = co_await creating_operation(*core, m, name, params)) co_return std::move(*v);
  if (name == "ombrel.terminal.size.set") co_return co_await terminal_size_set(*core, m, params);
  // This list guards pane_op(), whose last branch runs the split ratio code for a name it has not
  // matched. A new pane operation needs an entry here and a branch there.
  static const std::vector<std::string_view> paneOps = {"pane.close",  "tab.close",   "pane.focus",
                                                       "tab.focus",   "pane.rename", "tab.rename",
                                                       "pane.swap",   "pane.zoom",   "pane.focus_direction",
                                                       "pane.split_ratio.set"};
  if (std::find(paneOps.begin(), paneOps.end(), name) != paneOps.end()) co_return co_await pane_op(*core, m, params, name);
  if (name == "frontend_projection.get") co_return co_await projection_get(*core, params);
  if (name == "frontend_projection.put") co_return co_await projection_put(*core, params);
  co_return Value(OpError::unsupported(name));
}

}  // namespace pelk_tmux::ops
