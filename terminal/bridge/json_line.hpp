#pragma once
// Parsing one line of the terminal service socket into a JSON value, with the
// properties the document readers rely on:
// - one value per line, only whitespace after it;
// - at most 127 levels of arrays and objects ("recursion limit exceeded");
// - a repeated key keeps its last value;
// - numbers keep their kind: a non-negative integer up to 2^64-1, a negative
//   integer down to -2^63, otherwise (fraction, exponent, -0, out of range)
//   a floating-point number.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal/bridge/result.hpp"

namespace pelk_bridge::protocol {

inline constexpr int kMaxJsonNesting = 127;

Result<nlohmann::json, std::string> parse_line(std::string_view line);

}  // namespace pelk_bridge::protocol
