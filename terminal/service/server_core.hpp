#pragma once
// The one shared state of the terminal service: settings, control clients,
// the model and published resources, the projection store, idempotency
// records and the locks that order all of them. Every tmux command of the
// service goes through `Core::run`.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/control_client.hpp"
#include "terminal/multiplexer/model.hpp"
#include "terminal/service/notification_inbox.hpp"
#include "terminal/multiplexer/resources.hpp"
#include "terminal/service/server_sync.hpp"
#include "terminal/service/store.hpp"

namespace pelk_tmux::server {

struct RenderViews;  // attached terminals, image stores and input state (render_views.hpp)

struct Config {
  control::Tmux tmux;
  std::filesystem::path socket;  // the terminal service socket
  std::string session = "main";
  std::filesystem::path store_path;
  std::optional<std::filesystem::path> home;
  std::uint16_t default_cols = 120;
  std::uint16_t default_rows = 36;
};

// The record behind the state lock.
struct State {
  model::Model model;
  notifications::Inbox inbox;
  model::Resources resources;
  std::uint64_t revision = 0;
};

// 2n lower-case hexadecimal digits from the system's random source.
std::string random_hex(std::size_t n);
// "session_" and the ASCII letters and digits of the name.
std::string session_id_for(std::string_view name);

// The 46 operation names in their fixed order.
const std::vector<std::string>& operation_names();

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Event = std::pair<std::uint64_t, nlohmann::json>;

  Core(asio::any_io_executor executor, Config config, control::NoticeSender notices);

  const Config& config() const { return config_; }
  const std::string& generation() const { return generation_; }
  const std::string& session_id() const { return sessionId_; }
  asio::any_io_executor executor() const { return executor_; }

  // Runs one tmux command: through the first live control client, else (or
  // when that client ended before the line reached tmux) as a one-shot child.
  asio::awaitable<control::LinesResult> run(control::Cmd command);
  // Runs two commands in one round trip to tmux (see run_pair_with_fallback).
  asio::awaitable<std::pair<control::LinesResult, control::LinesResult>> run_pair(control::Cmd first,
                                                                                  control::Cmd second);

  // Re-reads tmux, swaps the model, keeps one control client per session and
  // publishes the changes.
  asio::awaitable<std::optional<control::TmuxError>> refresh();
  // A copy of the model of the last refresh.
  asio::awaitable<model::Model> model_copy();
  // Starts missing control clients and drops those of gone sessions or that ended.
  void sync_clients(const model::Model& model);
  // The client commands go through: the commands-only client while it is
  // live, else the first live output client.
  std::optional<control::Control> command_client() const;
  // Rebuilds the resource set and publishes the changes (caller holds the state lock).
  void publish_resources(State& state);
  // The session snapshot document (caller holds the state lock).
  nlohmann::json snapshot(const State& state) const;
  nlohmann::json cursor(std::uint64_t revision) const;

  // Asks the refresh task for a refresh soon.
  void wake_refresh() { refreshWake_.notify(); }

  // Idempotency records.
  std::optional<nlohmann::json> replayed(const std::string& name, const std::string& key) const;
  void remember(const std::string& name, const std::string& key, nlohmann::json record);
  static constexpr std::size_t kMaxRecords = 2048;

  std::uint64_t next_connection() { return connections_++; }

  // Runs until `stop` is set: the background refresh (15 ms after a wake, at
  // the latest 1 s after the previous refresh) and the pane output loop.
  asio::awaitable<void> refresh_task(std::shared_ptr<bool> stop);
  asio::awaitable<void> notice_loop(control::NoticeReceiver notices, std::shared_ptr<bool> stop);
  Signal& refresh_signal() { return refreshWake_; }
  // Pastes the answers to terminal queries back into the pane, unless a plain
  // terminal client shows its window (that client answers itself).
  asio::awaitable<void> answer_passthrough(std::uint32_t pane, std::uint32_t session, std::string replies);

  AsyncMutex state_lock;
  AsyncMutex refresh_lock;
  AsyncMutex mutation_lock;
  State state;  // guarded by state_lock
  store::Store store;
  Broadcast<Event> events{256};
  // One output client per session (pane output and notices), and one
  // commands-only client of the first session that runs the service's
  // commands, so that their replies never wait behind pane output.
  std::map<std::uint32_t, control::Control> clients;
  std::optional<control::Control> commands;
  std::set<std::uint32_t> commands_quiet;  // panes whose output is off for `commands`
  std::shared_ptr<RenderViews> render_views;  // made on first use by server::views

 private:
  asio::any_io_executor executor_;
  Config config_;
  std::string generation_;
  std::string sessionId_;
  control::NoticeSender notices_;
  Signal refreshWake_;
  std::unordered_map<std::string, nlohmann::json> records_;
  std::deque<std::string> recordOrder_;
  std::uint64_t connections_ = 1;
};

}  // namespace pelk_tmux::server
