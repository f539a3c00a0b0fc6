#include "terminal/service/server_core.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/road_stamps.hpp"
#include "terminal/multiplexer/ids.hpp"
#include "terminal/service/render_views.hpp"

namespace pelk_tmux::server {

using nlohmann::json;
using control::Cmd;
using control::LinesResult;
using control::TmuxError;

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t done = 0;
  bool ok = true;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(256, n - done);
    if (::getentropy(bytes.data() + done, chunk) != 0) {
      ok = false;
      break;
    }
    done += chunk;
  }
  char buf[3];
  std::string out;
  if (!ok) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    unsigned __int128 v = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
    for (int i = 15; i >= 0; --i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((v >> (i * 8)) & 0xFF));
      out += buf;
    }
    return out;
  }
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string session_id_for(std::string_view name) {
  std::string out = "session_";
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

const std::vector<std::string>& operation_names() {
  static const std::vector<std::string> names = {
      "session.snapshot",       "session.events",        "session.shutdown",     "workspace.create",
      "workspace.rename",       "workspace.close",       "workspace.focus",      "workspace.move",
      "workspace.run",          "screen.create",         "screen.close",         "screen.rename",
      "screen.focus",           "screen.layout.undo",    "pane.create",          "pane.split",
      "pane.run",               "pane.close",            "pane.rename",          "pane.focus",
      "pane.focus_direction",   "pane.zoom",             "pane.swap",            "pane.split_ratio.set",
      "tab.create_terminal",    "tab.rename",            "tab.close",            "tab.focus",
      "terminal.attach",        "terminal.viewer.resize", "terminal.viewer.release", "terminal.process.get",
      "terminal.input.write",   "terminal.input.keys",   "terminal.input.mouse", "terminal.copy",
      "terminal.history.clear", "terminal.viewport.scroll", "terminal.screen.read", "terminal.wait",
      "terminal.wait_exit",     "terminal.close",        "frontend_projection.get", "frontend_projection.put",
      "stream.cancel",          "request.cancel"};
  return names;
}

Core::Core(asio::any_io_executor executor, Config config, control::NoticeSender notices)
    : store(store::Store::open(config.store_path)),
      executor_(executor),
      config_(std::move(config)),
      generation_(random_hex(16)),
      sessionId_(session_id_for(config_.session)),
      notices_(std::move(notices)),
      refreshWake_(executor) {}

std::optional<control::Control> Core::command_client() const {
  if (commands && !commands->is_closed()) return commands;
  for (const auto& [session, c] : clients)
    if (!c.is_closed()) return c;
  return std::nullopt;
}

asio::awaitable<LinesResult> Core::run(Cmd command) {
  ombrel::roadStamp("service.command-out");
  co_return co_await control::run_with_fallback(command_client(), config_.tmux, std::move(command));
}

asio::awaitable<std::pair<LinesResult, LinesResult>> Core::run_pair(Cmd first, Cmd second) {
  co_return co_await control::run_pair_with_fallback(command_client(), config_.tmux, std::move(first),
                                                     std::move(second));
}

asio::awaitable<model::Model> Core::model_copy() {
  auto guard = co_await state_lock.lock();
  co_return state.model;
}

asio::awaitable<std::optional<TmuxError>> Core::refresh() {
  auto self = shared_from_this();
  auto refreshGuard = co_await refresh_lock.lock();
  model::Model next;
  auto sessions = co_await run(model::list_sessions());
  if (!sessions.ok()) {
    if (!sessions.error().no_server()) co_return sessions.error();
  } else {
    auto windows = co_await run(model::list_windows());
    if (!windows.ok()) co_return windows.error();
    auto panes = co_await run(model::list_panes());
    if (!panes.ok()) co_return panes.error();
    next = model::Model::parse(sessions.value(), windows.value(), panes.value());
  }
  auto guard = co_await state_lock.lock();
  after_refresh(*this, state.model, next);
  state.model = std::move(next);
  sync_clients(state.model);
  publish_resources(state);
  co_return std::nullopt;
}

void Core::sync_clients(const model::Model& model) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->second.is_closed() || !model.session(it->first)) {
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& s : model.sessions) {
    if (clients.count(s.id)) continue;
    auto c = control::Control::spawn(executor_, config_.tmux, s.id, notices_);
    if (c.ok()) clients.emplace(s.id, std::move(c.value()));
  }
  // The commands-only client sits in the first session, as the first output
  // client does; it is replaced when it ended or its session went.
  if (commands && (commands->is_closed() || !model.session(commands->session()))) {
    commands.reset();
    commands_quiet.clear();
  }
  if (!commands && !model.sessions.empty()) {
    const std::uint32_t first = std::min_element(model.sessions.begin(), model.sessions.end(), [](const auto& a, const auto& b) {
                                  return a.id < b.id;
                                })->id;
    auto c = control::Control::spawn(executor_, config_.tmux, first, notices_, control::Carries::CommandsOnly);
    if (c.ok()) commands.emplace(std::move(c.value()));
  }
  if (!commands) return;
  // Every pane's output is turned off for it as the pane appears.
  std::vector<std::uint32_t> fresh;
  std::set<std::uint32_t> present;
  for (const auto& p : model.panes) {
    present.insert(p.id);
    if (!commands_quiet.contains(p.id)) fresh.push_back(p.id);
  }
  std::erase_if(commands_quiet, [&](std::uint32_t pane) { return !present.contains(pane); });
  if (fresh.empty()) return;
  commands_quiet.insert(fresh.begin(), fresh.end());
  // The line is queued now, ahead of any later command; its reply is not awaited.
  asio::co_spawn(executor_, commands->run(control::pane_output_off(fresh)), asio::detached);
}

void Core::publish_resources(State& st) {
  model::ResourceInputs inputs;
  inputs.session_id = sessionId_;
  inputs.workspace_order = store.data().workspace_order;
  inputs.focused_workspace = store.data().focused_workspace;
  for (const auto& [id, p] : store.data().projections) inputs.projections[id] = store::Store::snapshot(id, sessionId_, p);
  model::Resources next = model::resources(st.model, inputs);
  st.inbox.add_resources(next);
  auto changes = next.changes(st.resources);
  st.resources = std::move(next);
  if (changes.empty()) return;
  std::uint64_t previous = st.revision;
  st.revision += 1;
  json delta{{"kind", "delta"},
             {"previous_revision", std::to_string(previous)},
             {"revision", std::to_string(st.revision)},
             {"cursor", cursor(st.revision)},
             {"changes", std::move(changes)}};
  events.send(Event{st.revision, std::move(delta)});
}

json Core::cursor(std::uint64_t revision) const {
  return json{{"generation", generation_}, {"revision", std::to_string(revision)}};
}

json Core::snapshot(const State& st) const {
  return json{
      {"backend", "tmux"},
      {"supported_operations", operation_names()},
      {"machine",
       {{"id", "machine_local"},
        {"name", "local"},
        {"origin", "local"},
        {"status", "running"},
        {"connectable", true},
        {"deleted", false},
        {"recoverable", false}}},
      {"session",
       {{"id", sessionId_},
        {"machine_id", "machine_local"},
        {"name", config_.session},
        {"generation", generation_},
        {"revision", std::to_string(st.revision)},
        {"connected", true}}},
      {"workspaces", st.resources.list("workspace")},
      {"screens", st.resources.list("screen")},
      {"panes", st.resources.list("pane")},
      {"tabs", st.resources.list("tab")},
      {"terminals", st.resources.list("terminal")},
      {"notifications", st.resources.list("notification")},
      {"frontend_projections", st.resources.list("frontend_projection")},
      {"browsers", json::array()},
      {"clients", json::array()},
      {"agents", json::array()},
      {"sidebar_views", json::array()},
      {"cursor", cursor(st.revision)},
  };
}

std::optional<json> Core::replayed(const std::string& name, const std::string& key) const {
  auto it = records_.find(name + "\n" + key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void Core::remember(const std::string& name, const std::string& key, json record) {
  std::string k = name + "\n" + key;
  auto [it, inserted] = records_.insert_or_assign(k, std::move(record));
  if (inserted) recordOrder_.push_back(k);
  while (recordOrder_.size() > kMaxRecords) {
    records_.erase(recordOrder_.front());
    recordOrder_.pop_front();
  }
}

asio::awaitable<void> Core::refresh_task(std::shared_ptr<bool> stop) {
  auto self = shared_from_this();
  asio::steady_timer fold(executor_);
  while (!*stop) {
    bool woken = co_await refreshWake_.wait(std::chrono::seconds(1));
    if (*stop) break;
    if (woken) {
      fold.expires_after(std::chrono::milliseconds(15));
      boost::system::error_code ec;
      co_await fold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (*stop) break;
    }
    co_await refresh();  // a failure is retried by the next round
  }
}

asio::awaitable<void> Core::notice_loop(control::NoticeReceiver notices, std::shared_ptr<bool> stop) {
  auto self = shared_from_this();
  while (!*stop) {
    auto notice = co_await notices.recv();
    if (!notice || *stop) break;
    if (notice->kind == control::Notice::Kind::Output) {
      if (!notice->notifications.empty()) {
        auto guard = co_await state_lock.lock();
        const auto* pane = state.model.pane(notice->pane);
        if (pane && pane->session == notice->session) {
          const std::string& scope = state.model.id_scope;
          for (const auto& n : notice->notifications) {
            state.inbox.push(generation_, ids::terminal(scope, pane->id), ids::pane(scope, pane->id),
                             ids::screen(scope, pane->window), n);
          }
          publish_resources(state);
        }
      }
      co_await graphics_output(*this, *notice);
      pane_output(*this, notice->pane);
      if (!notice->replies.empty()) co_await answer_passthrough(notice->pane, notice->session, notice->replies);
      continue;
    }
    if (notice->kind == control::Notice::Kind::Placement) {
      co_await placement_output(*this, *notice);
      continue;
    }
    wake_refresh();
  }
}

asio::awaitable<void> Core::answer_passthrough(std::uint32_t paneNumber, std::uint32_t session, std::string replies) {
  std::uint32_t window = 0;
  {
    auto guard = co_await state_lock.lock();
    const auto* pane = state.model.pane(paneNumber);
    if (!pane || pane->session != session) co_return;
    window = pane->window;
  }
  Cmd listClients = Cmd("list-clients").args({"-F", "#{client_control_mode} #{window_id}"});
  auto clientsList = co_await run(std::move(listClients));
  if (!clientsList.ok()) co_return;
  std::string shown = "0 @" + std::to_string(window);
  for (const auto& line : clientsList.value()) {
    if (line == shown) co_return;  // a plain terminal client shows the window and answers itself
  }
  std::string buffer = "ombrel-reply-" + generation_ + "-" + std::to_string(paneNumber);
  std::string target = "%" + std::to_string(paneNumber);
  Cmd setBuffer = Cmd("set-buffer").args({"-b", buffer}).arg_bytes(replies);
  if (!(co_await run(std::move(setBuffer))).ok()) co_return;
  Cmd paste = Cmd("paste-buffer").args({"-d", "-S", "-b", buffer, "-t", target});
  auto pasted = co_await run(std::move(paste));
  if (!pasted.ok() && pasted.error().text().find("unknown flag") != std::string::npos) {
    // tmux releases without "-S" paste without it.
    Cmd plain = Cmd("paste-buffer").args({"-d", "-b", buffer, "-t", target});
    pasted = co_await run(std::move(plain));
  }
  if (!pasted.ok()) {
    Cmd drop = Cmd("delete-buffer").args({"-b", buffer});
    co_await run(std::move(drop));
  }
}

}  // namespace pelk_tmux::server
