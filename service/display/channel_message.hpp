#pragma once
// The messages of a display stream's data channels as the session takes them.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrel::display {

// No message of the headset comes near this; larger ones are dropped unread.
inline constexpr std::size_t kMaxChannelMessage = 64 * 1024;

// A JSON object of at most kMaxChannelMessage bytes, nested no deeper than
// peers' JSON may be; nothing for anything else.
std::optional<nlohmann::json> readChannelMessage(std::string_view data);

}  // namespace ombrel::display
