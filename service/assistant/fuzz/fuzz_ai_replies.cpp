// Answers of the cloud AI providers as their HTTP bodies arrive: the first
// byte picks the provider, the rest is the body. It is read as the service
// reads a status-200 answer, the provider's text is taken out of it, and the
// keystrokes are read from that text. Every step ends in keystrokes or a
// Failure for the person; typed keystrokes are named keys or plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reading.hpp"
#include "service/assistant/ai_keystroke.hpp"
#include "service/assistant/ai_service.hpp"

using ombrel::service::AiKeystroke;
using ombrel::service::AiService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json answer = ombrel::readJsonOrDiscarded(body);
  if (!answer.is_object()) answer = nlohmann::json::object();
  try {
    std::string text;
    switch (data[0] % 3) {
      case 0: text = AiService::claudeText(answer); break;
      case 1: text = AiService::openaiText(answer); break;
      default: text = AiService::geminiText(answer); break;
    }
    for (const auto& step : AiKeystroke::parse(text)) {
      if (step.value.empty()) std::abort();
      (void)step.json().dump();
    }
  } catch (const AiService::Failure&) {
  }
  // Keystrokes may also come as the reply's text itself (the agent's answer).
  try {
    for (const auto& step : AiKeystroke::parse(body)) (void)step.json().dump();
  } catch (const AiService::Failure&) {
  }
  return 0;
}
