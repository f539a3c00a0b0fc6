#pragma once
// The terminal hub and the live backend in the shapes the terminal sync host
// asks for (terminal/sync/hub_port.hpp and terminal_stack.hpp): a TerminalStack
// builds its `connect` from connect_backend and its `start_hub` from
// start_sync_hub.
#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "terminal/hub/hub.hpp"
#include "terminal/hub/live_terminal.hpp"
#include "terminal/sync/hub_port.hpp"
#include "terminal/sync/terminal_stack.hpp"

namespace pelk_bridge::hub {

// A LiveTerminal as the sync host's backend connection.
class LiveBackendConnection : public ombrel_tmux_sync::host::BackendConnection {
 public:
  explicit LiveBackendConnection(std::shared_ptr<live::LiveTerminal> terminal) : terminal_(std::move(terminal)) {}
  std::string session_name() const override { return terminal_->session_name(); }
  ombrel_tmux_sync::Outcome<nlohmann::json> request(const std::string& operation, const nlohmann::json& params,
                                                    const std::optional<std::string>& idempotency_key) override;
  const std::shared_ptr<live::LiveTerminal>& terminal() const { return terminal_; }

 private:
  std::shared_ptr<live::LiveTerminal> terminal_;
};

// The hub as the sync host's HubPort; frame queues are the host's
// ClientQueue, filled by the hub directly.
class SyncHubPort : public ombrel_tmux_sync::hub::HubPort {
 public:
  SyncHubPort(Hub hub, boost::asio::any_io_executor executor) : hub_(std::move(hub)), executor_(std::move(executor)) {}
  std::string session_name() const override { return hub_.session_name(); }
  ombrel_tmux_sync::hub::Joined join(const std::string& name, std::size_t capacity) override;
  boost::asio::awaitable<ombrel_tmux_sync::hub::HubStatus> status() override;
  const Hub& hub() const { return hub_; }

 private:
  Hub hub_;
  boost::asio::any_io_executor executor_;
};

// Connects the live backend (blocking: reads the session snapshot).
ombrel_tmux_sync::Outcome<std::unique_ptr<ombrel_tmux_sync::host::BackendConnection>> connect_backend(
    const std::string& session, const std::filesystem::path& socket);

// Starts the hub on `executor` over a backend made by connect_backend, with
// the host's settings. Fails when the backend is of another kind or a hub
// thread cannot be started.
ombrel_tmux_sync::Outcome<std::shared_ptr<ombrel_tmux_sync::hub::HubPort>> start_sync_hub(
    boost::asio::any_io_executor executor, std::unique_ptr<ombrel_tmux_sync::host::BackendConnection> backend,
    const ombrel_tmux_sync::host::HubSettings& settings);

}  // namespace pelk_bridge::hub
