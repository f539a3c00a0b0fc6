#pragma once
// A main-port client's AI requests (aiRequest and aiCancel frames): the cloud
// AI and consent checks, keystroke requests answered with aiResult, agent
// runs with agentProgress frames and their summary, and cancellation. The
// client owns one AiRequests and hands it the frames' ids and bodies.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/assistant/agent_runner.hpp"
#include "service/assistant/ai_service.hpp"
#include "service/assistant/terminal_endpoint.hpp"

namespace ombrel::service {

class AiRequests : public std::enable_shared_from_this<AiRequests> {
 public:
  // Frame kinds this class sends.
  static constexpr uint8_t errorFrame = 8;
  static constexpr uint8_t aiResultFrame = 12;
  static constexpr uint8_t agentProgressFrame = 16;

  struct Sender {
    // Client.send(kind, id, body): one frame; callable from any thread. It
    // should hold the client weakly.
    std::function<void(uint8_t kind, uint32_t id, std::string body)> send;
    // Client.sendError(id, message): the error frame of a refused request,
    // with the client's own log line.
    std::function<void(uint32_t id, const std::string& message)> sendError;
  };

  // `runner` defaults to AgentRunner::shared().
  static std::shared_ptr<AiRequests> create(std::filesystem::path linkDirectory, TerminalEndpoint endpoint,
                                            Sender sender, std::shared_ptr<AgentRunner> runner = nullptr);

  // An aiRequest frame. Returns at once; the answer comes through the sender.
  void request(uint32_t id, std::string_view body, bool cloudAiAllowed);
  // An aiCancel frame: stops the agent run entered under the id, if any.
  void cancel(uint32_t id);
  // The client's frame stream ended: stops every agent run.
  void cancelAll();

  // The pane of an aiRequest body.
  static AiService::Pane pane(const nlohmann::json& body);
  // The aiResult body of a keystroke request.
  static nlohmann::json keystrokeResult(const std::vector<AiKeystroke>& steps, const AiProvider& provider,
                                        const std::string& model);
  // JSON bytes with sorted keys; "{}" when the value cannot be encoded.
  static std::string jsonBody(const nlohmann::json& value);

  // For tests: the executable beside which ombrel-desktop is looked for.
  void setExecutableForTerminalAccess(std::filesystem::path executable) { executable_ = std::move(executable); }

 private:
  struct Task {
    uint64_t token;
    std::stop_source stop;
  };

  AiRequests(std::filesystem::path linkDirectory, TerminalEndpoint endpoint, Sender sender,
             std::shared_ptr<AgentRunner> runner);
  void complete(uint32_t id, AiProvider provider, std::string model, std::string transcript, AiService::Pane pane);
  void runAgent(uint32_t id, AiProvider provider, std::string model, std::string transcript, AiService::Pane pane,
                std::optional<std::string> terminal);
  void sendAiError(uint32_t id, const std::string& description);

  std::filesystem::path linkDirectory_;
  TerminalEndpoint endpoint_;
  Sender sender_;
  std::shared_ptr<AgentRunner> runner_;
  std::optional<std::filesystem::path> executable_;

  std::mutex aiLock_;
  std::map<uint32_t, Task> aiTasks_;
  uint64_t nextToken_ = 0;
};

}  // namespace ombrel::service
