#pragma once
// A plain-HTTP server on 127.0.0.1 (ephemeral port) that answers like the
// three cloud model APIs:
//   POST /v1/messages                          Anthropic messages
//   POST /v1/responses                         OpenAI responses
//   POST /v1beta/models/<model>:generateContent Gemini generateContent
// By default it replies with `replyText` in the format of the path's API (401
// in that API's error format when the key header is missing). A test may
// replace the answer with `respond`. Every request is recorded.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel::tests {

class FakeAiServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  };
  struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  FakeAiServer();
  ~FakeAiServer();

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setReplyText(const std::string& text);
  void respond(std::function<Response(const Request&)> handler);
  // Holds each answer back this long (for cancellation tests).
  void setDelay(std::chrono::milliseconds delay);

  std::vector<Request> requests() const;

  // Status-200 bodies of each API carrying `text` as the model's answer.
  static std::string anthropicAnswer(const std::string& text);
  static std::string openaiAnswer(const std::string& text);
  static std::string geminiAnswer(const std::string& text);
  // Error bodies in the APIs' shared {"error": {"message": ...}} shape.
  static std::string errorBody(const std::string& message);

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace ombrel::tests
