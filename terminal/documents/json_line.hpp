#pragma once
// Parsing one line of the terminal service socket into a JSON value, with the
// properties the document readers rely on (the shared reader's: one value per
// line, at most 127 levels of arrays and objects ("recursion limit
// exceeded"), the last of repeated keys, numbers that keep their kind).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reading.hpp"
#include "terminal/protocol/result.hpp"

namespace pelk_bridge::protocol {

using ombrel::kMaxJsonNesting;

Result<nlohmann::json, std::string> parse_line(std::string_view line);

}  // namespace pelk_bridge::protocol
