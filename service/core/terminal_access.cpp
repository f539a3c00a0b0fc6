#include "terminal_access.hpp"

#include <mutex>

namespace ombrel::service {

namespace {

// Used until a terminal service is installed: every request fails at once.
class UnavailableTerminalService : public TerminalServiceHandle {
 public:
  explicit UnavailableTerminalService(TerminalEmit emit) : emit_(std::move(emit)) {}
  void request(nlohmann::json request) override {
    std::string id = request.contains("id") && request["id"].is_string() ? request["id"].get<std::string>() : "";
    emit_(terminalFailure(id, "The terminal service is not available.", "ombrel.unavailable"));
  }
  void close() override {}

 private:
  TerminalEmit emit_;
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
  return std::make_shared<UnavailableTerminalService>(std::move(emit));
}

nlohmann::json terminalFailure(const std::string& id, const std::string& message, const std::string& code) {
  return {{"protocol", "pelk.terminal/2"},
          {"type", "response"},
          {"id", id},
          {"ok", false},
          {"error", {{"code", code}, {"message", message}, {"retryable", false}}}};
}

}  // namespace ombrel::service
