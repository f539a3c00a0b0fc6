#include "service/display/channel_message.hpp"

#include "common/json_reading.hpp"

namespace ombrel::display {

std::optional<nlohmann::json> readChannelMessage(std::string_view data) {
  if (data.size() > kMaxChannelMessage) return std::nullopt;
  return readJsonObject(data);
}

}  // namespace ombrel::display
