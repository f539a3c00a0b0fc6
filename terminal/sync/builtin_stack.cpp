// The system's own terminal stack: the built-in terminal service
// (pelk.terminal/2 over ombrel-tmux) and the terminal hub on its socket.
#include "terminal/sync/hub_sync_port.hpp"
#include "terminal/hub/raw_stream.hpp"
#include "terminal/service/server_protocol.hpp"
#include "terminal/sync/core_link.hpp"
#include "terminal/sync/terminal_stack.hpp"

namespace ombrel_tmux_sync::host {

namespace {

class BuiltinService : public RunningTerminalService {
 public:
  BuiltinService(std::unique_ptr<pelk_tmux::server::Facade> facade, std::filesystem::path socket)
      : facade_(std::move(facade)), socket_(std::move(socket)) {}
  std::filesystem::path socket() const override { return socket_; }

 private:
  std::unique_ptr<pelk_tmux::server::Facade> facade_;
  std::filesystem::path socket_;
};

class BuiltinStack : public TerminalStack {
 public:
  BuiltinStack() { pelk_bridge::raw::set_local_connector(link_in_process); }

  boost::asio::awaitable<Outcome<std::unique_ptr<RunningTerminalService>>> start_service(
      TerminalServiceConfig config) override {
    auto executor = co_await boost::asio::this_coro::executor;
    pelk_tmux::server::Config service;
    service.tmux = config.tmux;
    service.socket = config.socket;
    service.session = config.session;
    service.store_path = config.store;
    service.home = config.home;
    service.default_cols = config.default_columns;
    service.default_rows = config.default_rows;
    std::error_code error;
    std::string message;
    auto facade = pelk_tmux::server::Facade::start(executor, service, error, message);
    Outcome<std::unique_ptr<RunningTerminalService>> result = failure(SyncError(""));
    if (!facade)
      result = failure(SyncError(!message.empty() ? message : error ? error.message() : "the terminal service did not start"));
    else
      result = std::unique_ptr<RunningTerminalService>(std::make_unique<BuiltinService>(std::move(facade), config.socket));
    co_return result;
  }

  Outcome<std::unique_ptr<BackendConnection>> connect(const std::string& session,
                                                      const std::filesystem::path& socket) override {
    return pelk_bridge::hub::connect_backend(session, socket);
  }

  Outcome<std::shared_ptr<hub::HubPort>> start_hub(boost::asio::any_io_executor executor,
                                                   std::unique_ptr<BackendConnection> backend,
                                                   const HubSettings& settings) override {
    return pelk_bridge::hub::start_sync_hub(std::move(executor), std::move(backend), settings);
  }
};

}  // namespace

std::shared_ptr<TerminalStack> builtin_terminal_stack() {
  static const std::shared_ptr<TerminalStack> stack = std::make_shared<BuiltinStack>();
  return stack;
}

}  // namespace ombrel_tmux_sync::host
