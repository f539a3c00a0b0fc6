#pragma once
// The keystroke language of AI replies: steps of text to type or single key
// presses, the reader of a model's raw reply, and the key-name normaliser.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::service {

struct AiService;

struct AiKeystroke {
  enum class Kind { text, key };
  Kind kind = Kind::text;
  std::string value;  // the text to type, or the canonical key name

  static AiKeystroke text(std::string value) { return {Kind::text, std::move(value)}; }
  static AiKeystroke key(std::string value) { return {Kind::key, std::move(value)}; }
  bool operator==(const AiKeystroke&) const = default;

  // {"text": ...} or {"key": ...}
  nlohmann::json json() const;

  // Reads a model's raw reply (a JSON array of steps, perhaps fenced or with
  // prose around it). Throws AiService::Failure.
  static std::vector<AiKeystroke> parse(std::string_view reply);
  static std::vector<AiKeystroke> parseItems(const nlohmann::json& items);

  // The canonical key name ("ctrl+alt+delete"), or nullopt.
  static std::optional<std::string> normalize(std::string_view name);
};

}  // namespace ombrel::service
