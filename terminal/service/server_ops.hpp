#pragma once
// Operations of the terminal service: routing by name, parameter reading,
// selectors (which workspace, screen, pane, tab or terminal a request means)
// and the operations themselves.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal/multiplexer/ids.hpp"
#include "terminal/service/server_core.hpp"

namespace pelk_tmux::ops {

namespace asio = boost::asio;

struct OpError {
  std::string message;
  std::string code;

  static OpError invalid(std::string message) { return {std::move(message), "validation.invalid"}; }
  static OpError not_found(std::string_view kind, std::string_view name) {
    return {"no " + std::string(kind) + " " + std::string(name), "selector.not_found"};
  }
  static OpError unsupported(std::string_view name) {
    return {std::string(name) + " isn't available with the built-in terminals (tmux)", "operation.unsupported"};
  }
  static OpError from(const control::TmuxError& e) {
    bool tmuxText = e.kind() == control::TmuxError::Kind::Failed;
    bool missing = tmuxText && (e.text().find("can't find") != std::string::npos ||
                                e.text().find("no such") != std::string::npos);
    return {e.display(), missing ? "selector.not_found" : "operation.failed"};
  }
  bool operator==(const OpError&) const = default;
};

template <class T>
using Outcome = std::variant<T, OpError>;
using Value = Outcome<nlohmann::json>;

inline bool failed(const Value& v) { return v.index() == 1; }

bool is_supported(std::string_view name);
bool is_mutation(std::string_view name);

std::optional<std::string> str_param(const nlohmann::json& params, std::string_view key);

Outcome<std::uint32_t> number(const model::Model& m, ids::Kind kind, std::string_view id);
// The pane of a terminal, tab or pane id (`kind`) that names a pane of `m`.
Outcome<std::uint32_t> pane_by_id(const model::Model& m, ids::Kind kind, std::string_view id);
Outcome<std::uint32_t> pane_target(const model::Model& m, const nlohmann::json& params);
Outcome<std::uint32_t> window_target(const model::Model& m, const nlohmann::json& params);
asio::awaitable<Outcome<std::optional<std::uint32_t>>> session_target(server::Core& core, const model::Model& m,
                                                                       const nlohmann::json& params);
asio::awaitable<Value> resource(server::Core& core, std::string kind, std::string id);
// Kills a pane and refreshes the model. Killing the server's last pane ends the
// tmux server and its control client: that counts as closed, not as a failure.
asio::awaitable<std::optional<OpError>> close_pane(server::Core& core, std::uint32_t pane);
asio::awaitable<void> focus_workspace_of(server::Core& core, std::uint32_t session);

// Terminal creation.
struct NewTerminal {
  std::uint32_t session = 0, window = 0, pane = 0;
};
std::vector<std::string> program(const nlohmann::json& params);
std::vector<std::string> cwd_args(const server::Core& core, const nlohmann::json& params);
Outcome<NewTerminal> created(const std::optional<std::string>& line);
Outcome<std::optional<std::pair<std::uint16_t, std::uint16_t>>> size_params(const nlohmann::json& params);
// `sessionName` names the tmux session (tmux numbers it without one).
asio::awaitable<Outcome<NewTerminal>> new_session(server::Core& core, const nlohmann::json& params,
                                                  std::optional<std::string> workspaceName,
                                                  std::optional<std::string> sessionName);
asio::awaitable<Outcome<NewTerminal>> new_window(server::Core& core, std::optional<std::uint32_t> session,
                                                 const nlohmann::json& params, std::optional<std::string> windowName);
asio::awaitable<Outcome<NewTerminal>> split(server::Core& core, std::uint32_t pane, std::string direction,
                                            std::optional<double> ratio, const nlohmann::json& params);
asio::awaitable<std::optional<OpError>> keep_on_exit(server::Core& core, const nlohmann::json& params,
                                                     std::uint32_t pane);
asio::awaitable<Value> created_path(server::Core& core, NewTerminal t);
// The seven creating operations (workspace.create, workspace.run,
// screen.create, tab.create_terminal, pane.create, pane.split, pane.run).
asio::awaitable<std::optional<Value>> creating_operation(server::Core& core, const model::Model& m,
                                                         const std::string& name, const nlohmann::json& params);

// Viewer sizing.
asio::awaitable<Outcome<std::pair<std::uint16_t, std::uint16_t>>> resize(server::Core& core, std::uint32_t pane,
                                                                         std::uint16_t cols, std::uint16_t rows);
asio::awaitable<Outcome<std::pair<std::uint16_t, std::uint16_t>>> release_size(server::Core& core, std::uint32_t pane);
asio::awaitable<Value> terminal_size_set(server::Core& core, const model::Model& m, const nlohmann::json& params);

// Runs one operation by name.
asio::awaitable<Value> operation(std::shared_ptr<server::Core> core, std::string name, nlohmann::json params);

}  // namespace pelk_tmux::ops
