#pragma once
// The one reader of JSON that arrives from a peer or a file. It refuses a
// value nested deeper than kMaxJsonNesting levels of arrays and objects while
// reading, before anything that deep is built, so no later walk over the value
// (writing it out, copying it, reading records from it) can run out of stack.
//
// What it accepts otherwise:
// - one value, only whitespace after it;
// - a repeated key keeps its last value;
// - numbers keep their kind: a non-negative integer up to 2^64-1, a negative
//   integer down to -2^63, otherwise (fraction, exponent, -0, out of range)
//   a floating-point number.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel {

inline constexpr int kMaxJsonNesting = 127;

// The error text of a value nested too deeply.
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

// The value, or nullopt with the reason in `error` (when given).
std::optional<nlohmann::json> readJson(std::string_view text, std::string* error = nullptr);
inline std::optional<nlohmann::json> readJson(std::span<const uint8_t> bytes, std::string* error = nullptr) {
  return readJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error);
}

// The same, keeping the members of objects in the order they were written.
std::optional<nlohmann::ordered_json> readOrderedJson(std::string_view text, std::string* error = nullptr);

// The value when it is a JSON object; nullopt for anything else.
std::optional<nlohmann::json> readJsonObject(std::string_view text);
inline std::optional<nlohmann::json> readJsonObject(std::span<const uint8_t> bytes) {
  return readJsonObject(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// As nlohmann::json::parse(text): throws nlohmann::json::parse_error for text
// that does not read, a value nested too deeply included.
nlohmann::json readJsonOrThrow(std::string_view text);

// The value, or a discarded value (is_discarded()) for text that does not read:
// the same contract as nlohmann::json::parse(text, nullptr, false).
nlohmann::json readJsonOrDiscarded(std::string_view text);

}  // namespace ombrel
