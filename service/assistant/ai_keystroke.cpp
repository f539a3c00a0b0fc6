#include "service/assistant/ai_keystroke.hpp"

#include "common/json_reading.hpp"

#include <map>
#include <set>

#include "service/assistant/ai_service.hpp"
#include "service/assistant/text_util.hpp"

namespace ombrel::service {

using nlohmann::json;

namespace {

const char* kNotAList = "The AI's reply wasn't a list of keystrokes";

const std::set<std::string>& namedKeys() {
  static const std::set<std::string> keys{"enter", "tab",  "backtab", "escape", "backspace", "delete",
                                          "insert", "space", "up",     "down",   "left",      "right",
                                          "home",  "end",  "pageup",  "pagedown"};
  return keys;
}

bool isSingleKey(const std::string& key) {
  if (key.size() != 1) return false;
  char c = key[0];
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("`\\[],=-.';/").find(c) != std::string_view::npos;
}

const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> table{
      {"return", "enter"},     {"esc", "escape"},      {"del", "delete"},       {"ins", "insert"},
      {"spacebar", "space"},   {"arrowup", "up"},      {"arrowdown", "down"},   {"arrowleft", "left"},
      {"arrowright", "right"}, {"pgup", "pageup"},     {"pgdn", "pagedown"},    {"pgdown", "pagedown"},
      {"page_up", "pageup"},   {"page_down", "pagedown"}, {"page-up", "pageup"}, {"page-down", "pagedown"}};
  return table;
}

const std::map<std::string, std::string>& modifierNames() {
  static const std::map<std::string, std::string> table{{"ctrl", "ctrl"}, {"control", "ctrl"}, {"alt", "alt"},
                                                        {"option", "alt"}, {"meta", "alt"},    {"shift", "shift"}};
  return table;
}

bool isFunctionKey(const std::string& key) {
  if (key.size() < 2 || key[0] != 'f') return false;
  std::size_t firstNonZero = std::string::npos;
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    if (firstNonZero == std::string::npos && key[i] != '0') firstNonZero = i;
  }
  if (firstNonZero == std::string::npos) return false;  // value 0
  std::string digits = key.substr(firstNonZero);
  if (digits.size() > 2) return false;
  int value = std::stoi(digits);
  return value >= 1 && value <= 24;
}

std::string withoutLineBreaks(const std::string& value) {
  std::string out;
  for (char32_t c : text::decode(value)) text::append(out, text::isLineBreak(c) ? U' ' : c);
  return out;
}

}  // namespace

json AiKeystroke::json() const {
  return kind == Kind::text ? nlohmann::json{{"text", value}} : nlohmann::json{{"key", value}};
}

std::optional<std::string> AiKeystroke::normalize(std::string_view raw) {
  std::string name = text::lowercase(text::trimBlanks(raw));
  for (const auto& [word, canonical] : modifierNames()) {
    std::string from = word + "-", to = word + "+";
    for (std::size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
      name.replace(at, from.size(), to);
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = name.find('+', start);
    pieces.push_back(name.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  std::string key = pieces.back();
  pieces.pop_back();
  if (key.empty()) return std::nullopt;
  bool ctrl = false, alt = false, shift = false;
  for (const auto& piece : pieces) {
    auto it = modifierNames().find(piece);
    if (it == modifierNames().end()) return std::nullopt;
    if (it->second == "ctrl") ctrl = true;
    if (it->second == "alt") alt = true;
    if (it->second == "shift") shift = true;
  }
  if (auto alias = aliases().find(key); alias != aliases().end()) key = alias->second;
  if (!namedKeys().count(key) && !isSingleKey(key) && !isFunctionKey(key)) return std::nullopt;
  std::string out;
  if (ctrl) out += "ctrl+";
  if (alt) out += "alt+";
  if (shift) out += "shift+";
  return out + key;
}

std::vector<AiKeystroke> AiKeystroke::parse(std::string_view reply) {
  std::string trimmed = text::trimWhiteSpaceAndNewlines(AiService::stripFences(reply));
  std::size_t open = trimmed.find('[');
  std::size_t close = trimmed.rfind(']');
  if (open == std::string::npos || close == std::string::npos || open >= close) throw AiService::Failure(kNotAList);
  nlohmann::json items = ombrel::readJsonOrDiscarded(trimmed.substr(open, close - open + 1));
  if (!items.is_array()) throw AiService::Failure(kNotAList);
  return parseItems(items);
}

std::vector<AiKeystroke> AiKeystroke::parseItems(const nlohmann::json& items) {
  std::vector<AiKeystroke> steps;
  for (const auto& item : items) {
    std::optional<std::string> textValue;
    std::optional<std::string> keyValue;
    if (item.is_string()) {
      textValue = item.get<std::string>();
    } else if (item.is_object()) {
      auto textIt = item.find("text");
      if (textIt != item.end() && textIt->is_string()) {
        textValue = textIt->get<std::string>();
      } else {
        auto keyIt = item.find("key");
        if (item.empty() || keyIt == item.end() || !keyIt->is_string()) throw AiService::Failure(kNotAList);
        keyValue = keyIt->get<std::string>();
      }
    } else {
      throw AiService::Failure(kNotAList);
    }
    if (textValue) {
      std::string value = withoutLineBreaks(*textValue);
      if (value.empty()) continue;
      if (!steps.empty() && steps.back().kind == Kind::text)
        steps.back().value += value;
      else
        steps.push_back(text(std::move(value)));
    } else {
      auto canonical = normalize(*keyValue);
      if (!canonical) throw AiService::Failure("The AI asked for a key the provider can't press: " + *keyValue);
      steps.push_back(key(std::move(*canonical)));
    }
  }
  return steps;
}

}  // namespace ombrel::service
