#include "terminal/sync/hub_sync_port.hpp"

namespace pelk_bridge::hub {

namespace sync = ombrel_tmux_sync;
namespace asio = boost::asio;

namespace {

class ClientQueueSink : public FrameSink {
 public:
  explicit ClientQueueSink(std::shared_ptr<sync::hub::ClientQueue> queue) : queue_(std::move(queue)) {}
  PushResult try_push(SharedFrame frame) override {
    return queue_->try_push(std::move(frame)) ? PushResult::Ok : PushResult::Full;
  }
  void close() override { queue_->close(); }

 private:
  std::shared_ptr<sync::hub::ClientQueue> queue_;
};

class SenderAdapter : public sync::hub::ClientSender {
 public:
  explicit SenderAdapter(hub::ClientSender sender) : sender_(std::move(sender)) {}
  void send(pelk_proto::generated::Frame frame) override { sender_.send(std::move(frame)); }
  bool has_room() const override { return sender_.backlog()->has_room(); }
  void on_room(std::function<void()> handler) override { sender_.backlog()->on_room(std::move(handler)); }

 private:
  hub::ClientSender sender_;
};

}  // namespace

sync::Outcome<nlohmann::json> LiveBackendConnection::request(const std::string& operation, const nlohmann::json& params,
                                                             const std::optional<std::string>& idempotency_key) {
  auto result = terminal_->request(operation, params, idempotency_key);
  if (!result) return sync::failure(result.error().message());
  return std::move(result.value());
}

sync::hub::Joined SyncHubPort::join(const std::string& name, std::size_t capacity) {
  auto queue = std::make_shared<sync::hub::ClientQueue>(executor_, capacity);
  auto [sender, client] = hub_.join_sink(name, std::make_shared<ClientQueueSink>(queue));
  return sync::hub::Joined{queue, std::make_unique<SenderAdapter>(std::move(sender)), client};
}

asio::awaitable<sync::hub::HubStatus> SyncHubPort::status() {
  HubStatus status = co_await hub_.status();
  co_return sync::hub::HubStatus{std::move(status.session_name), std::move(status.headsets), status.attached,
                                 status.screens};
}

sync::Outcome<std::unique_ptr<sync::host::BackendConnection>> connect_backend(const std::string& session,
                                                                             const std::filesystem::path& socket) {
  auto terminal = live::LiveTerminal::connect(session, socket);
  if (!terminal) return sync::failure(terminal.error().message());
  return std::unique_ptr<sync::host::BackendConnection>(std::make_unique<LiveBackendConnection>(terminal.value()));
}

sync::Outcome<std::shared_ptr<sync::hub::HubPort>> start_sync_hub(
    asio::any_io_executor executor, std::unique_ptr<sync::host::BackendConnection> backend,
    const sync::host::HubSettings& settings) {
  auto* live = dynamic_cast<LiveBackendConnection*>(backend.get());
  if (!live) return sync::failure("the hub needs a backend made by connect_backend");
  HubConfig config{settings.flush_interval, settings.checksum_interval, settings.stats_interval,
                   settings.reattach_delay};
  auto hub = Hub::start(executor, live->terminal(), config);
  if (!hub) return sync::failure(hub.error());
  return std::shared_ptr<sync::hub::HubPort>(std::make_shared<SyncHubPort>(std::move(hub.value()), executor));
}

}  // namespace pelk_bridge::hub
