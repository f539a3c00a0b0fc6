#include "terminal/documents/json_line.hpp"

namespace pelk_bridge::protocol {

Result<nlohmann::json, std::string> parse_line(std::string_view line) {
  std::string error;
  auto value = ombrel::readJson(line, &error);
  if (!value) return fail(std::move(error));
  return std::move(*value);
}

}  // namespace pelk_bridge::protocol
