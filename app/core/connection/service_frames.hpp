#pragma once
// The app's side of the service's main port framing: which port the main
// instance listens on, and one frame written or read on a blocking socket.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "service/core/frame.hpp"

namespace ombrel_desktop::settings {

using ombrel::service::Frame;
using ombrel::service::Kind;

inline constexpr uint16_t kDefaultServicePort = 7273;
// The largest body the app accepts from the service.
inline constexpr uint32_t kMaxReadBody = 16'777'216;

// The main port the app's connection uses, or none when the app's arguments
// ask the service for a mode without one.
std::optional<uint16_t> service_port(const std::vector<std::string>& args);

// One service frame: header (u32 length, u8 kind, u8 0, u16 version 1, u32 id,
// u32 sequence, all little-endian), then the body.
std::vector<uint8_t> encode_with_id(Kind kind, uint32_t id, uint32_t sequence, std::span<const uint8_t> body);

// Reads one whole frame from a blocking socket; the error text when the
// stream ends or the header is refused (version other than 1, or a body
// longer than kMaxReadBody).
std::variant<Frame, std::string> read_frame(int fd);

}  // namespace ombrel_desktop::settings
