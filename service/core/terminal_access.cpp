#include "terminal_access.hpp"

#include <mutex>

#include "platform/async_queue.hpp"
#include "platform/runtime.hpp"
#include "service/assistant/terminal_service.hpp"

namespace ombrel::service {

namespace {

// The client's gateway to the terminal service socket.
class SocketTerminalService : public TerminalServiceHandle {
 public:
  SocketTerminalService(const TerminalEndpoint& endpoint, const std::filesystem::path& screenshots, TerminalEmit emit)
      : service_(TerminalService::create(endpoint, screenshots,
                                         [emit = std::move(emit)](const nlohmann::json& object) { emit(object); })) {}
  void request(nlohmann::json request) override { service_->request(std::move(request)); }
  boost::asio::awaitable<void> room() override {
    if (service_->whenRoom([room = room_] { room->push(true); })) co_return;
    co_await room_->pop();
  }
  void dropQueued() override { service_->dropQueued(); }
  void close(std::function<void()> closed) override { service_->close(std::move(closed)); }

 private:
  std::shared_ptr<TerminalService> service_;
  // Wakes the one caller that waits for room.
  std::shared_ptr<platform::AsyncQueue<bool>> room_ =
      std::make_shared<platform::AsyncQueue<bool>>(platform::workers().get_executor());
};

std::mutex factoryLock;
TerminalServiceFactory& factory() {
  static auto* f = new TerminalServiceFactory();
  return *f;
}

}  // namespace

void setTerminalServiceFactory(TerminalServiceFactory f) {
  std::lock_guard guard(factoryLock);
  factory() = std::move(f);
}

std::shared_ptr<TerminalServiceHandle> makeTerminalService(const TerminalEndpoint& endpoint,
                                                           const std::filesystem::path& screenshotDirectory,
                                                           TerminalEmit emit) {
  TerminalServiceFactory f;
  {
    std::lock_guard guard(factoryLock);
    f = factory();
  }
  if (f) return f(endpoint, screenshotDirectory, std::move(emit));
  return std::make_shared<SocketTerminalService>(endpoint, screenshotDirectory, std::move(emit));
}

nlohmann::json terminalFailure(const std::string& id, const std::string& message, const std::string& code) {
  return {{"protocol", "pelk.terminal/2"},
          {"type", "response"},
          {"id", id},
          {"ok", false},
          {"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

}  // namespace ombrel::service
