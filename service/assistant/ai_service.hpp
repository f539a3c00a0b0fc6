#pragma once
// Cloud AI completion: the three providers, API keys, consent receipts, the
// prompt, and one request to the Anthropic messages, OpenAI responses or
// Gemini generateContent API whose answer becomes keystrokes.
//
// Hosts are settings: OMBREL_ANTHROPIC_API_BASE, OMBREL_OPENAI_API_BASE and
// OMBREL_GEMINI_API_BASE (scheme, host and optional port). They must be https;
// plain http is accepted only for 127.0.0.1.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "service/assistant/ai_keystroke.hpp"

namespace ombrel::service {

class AiProvider {
 public:
  enum Value { claude, openai, gemini };
  AiProvider(Value value) : value_(value) {}
  static std::optional<AiProvider> fromRaw(std::string_view raw);

  Value value() const { return value_; }
  bool operator==(const AiProvider&) const = default;

  std::string rawValue() const;
  std::string displayName() const;      // "Claude", "ChatGPT", "Gemini"
  std::string keyAccount() const;       // "anthropic-api-key", ...
  std::string keyEnvironment() const;   // "ANTHROPIC_API_KEY", ...
  std::string keyWording() const;       // "an Anthropic API key", ...
  std::vector<std::string> models() const;
  std::string defaultModel() const;
  // The API base URL from its setting, or the public host.
  std::string apiBase() const;
  std::string apiBaseSetting() const;   // the environment variable's name

  // The requested model id when this provider allows it, else the default.
  std::string model(const std::optional<std::string>& requested) const;
  // A consent receipt "ai-sharing-v1-<raw>" holding a positive decimal number.
  bool hasSharingConsent(const std::filesystem::path& linkDirectory) const;

 private:
  Value value_;
};

struct AiService {
  // A sentence for the person in the headset.
  class Failure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
  };
  // The task asking was cancelled.
  class Cancelled : public std::runtime_error {
   public:
    Cancelled() : std::runtime_error("cancelled") {}
  };

  struct Pane {
    std::string screen;
    std::string title;
    std::optional<long long> row;  // cursor row; absent when hidden or unknown
    long long col = 0;
  };

  static const std::string& systemPrompt();

  // Keychain (Secret Service), then the environment variable, then the first
  // line of ~/.config/ombrel/<account>.
  static std::optional<std::string> key(const std::string& account, const std::string& environment);
  static std::optional<std::string> keychainKey(const std::string& account);

  static std::string stripFences(std::string_view text);
  static std::optional<std::string> cursorLine(const Pane& pane);
  static std::string prompt(const std::string& transcript, const Pane& pane);

  // Blocking; `stop` cancels the HTTP request (then Cancelled is thrown).
  static std::vector<AiKeystroke> complete(AiProvider provider, const std::string& model,
                                           const std::string& transcript, const Pane& pane,
                                           std::stop_token stop = {});

  static std::string claude(const std::string& key, const std::string& model, const std::string& user,
                            std::stop_token stop = {});
  static std::string openai(const std::string& key, const std::string& model, const std::string& user,
                            std::stop_token stop = {});
  static std::string gemini(const std::string& key, const std::string& model, const std::string& user,
                            std::stop_token stop = {});

  // One POST of a JSON body; the JSON object of a 200 answer. Throws Failure
  // for other statuses and transport errors, Cancelled when stopped.
  static nlohmann::json post(AiProvider provider, const std::string& url, const nlohmann::json& body,
                             const std::map<std::string, std::string>& headers, long timeoutSeconds,
                             std::stop_token stop = {});

  // Reading a status-200 answer of each API.
  static std::string claudeText(const nlohmann::json& answer);
  static std::string openaiText(const nlohmann::json& answer);
  static std::string geminiText(const nlohmann::json& answer);
};

}  // namespace ombrel::service
