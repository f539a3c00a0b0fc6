#include "terminal/sync/core_link.hpp"

#include "terminal/service/direct_calls.hpp"
#include "terminal/service/server_protocol.hpp"

namespace ombrel_tmux_sync::host {

namespace {

using pelk_bridge::raw::LocalLink;

// The answer of a typed call as its response would have carried it.
pelk_tmux::server::CallAnswer answered(LocalLink::Answer answer) {
  return [answer = std::move(answer)](const pelk_tmux::ops::Value& value) {
    if (!pelk_tmux::ops::failed(value)) return answer(std::nullopt);
    const auto& error = std::get<1>(value);
    answer(LocalLink::Refusal{error.code, error.message});
  };
}

class CoreLink : public LocalLink {
 public:
  explicit CoreLink(std::shared_ptr<pelk_tmux::server::LocalConnection> connection)
      : connection_(std::move(connection)) {}
  bool send(nlohmann::json request) override { return connection_->send(std::move(request)); }
  void close() override { connection_->close(); }

  bool typed() const override { return true; }
  bool write(const std::string& terminal, const std::string& text, const std::optional<std::string>& key,
             Answer answer) override {
    return connection_->call(pelk_tmux::server::write_call(terminal, text, key, answered(std::move(answer))));
  }
  bool keys(const std::string& terminal, const std::vector<std::string>& keys, const std::optional<std::string>& key,
            Answer answer) override {
    return connection_->call(pelk_tmux::server::keys_call(terminal, keys, key, answered(std::move(answer))));
  }

 private:
  std::shared_ptr<pelk_tmux::server::LocalConnection> connection_;
};

}  // namespace

std::unique_ptr<LocalLink> link_in_process(const std::filesystem::path& socket,
                                           std::function<void(std::optional<nlohmann::json>)> deliver) {
  auto core = pelk_tmux::server::core_serving(socket);
  if (!core) return nullptr;
  return std::make_unique<CoreLink>(pelk_tmux::server::LocalConnection::open(std::move(core), std::move(deliver)));
}

}  // namespace ombrel_tmux_sync::host
