#include "app/core/connection/service_frames.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ombrel_desktop::settings {

namespace {

std::optional<uint16_t> parse_port(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  uint16_t port = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// Reads exactly `size` bytes; an interrupted read is retried. Empty on success.
std::string read_exactly(int fd, uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, into + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "the service closed the connection";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<uint16_t> service_port(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "-h" || arg == "--help" || arg == "--link-only" || arg == "--link-info" || arg == "--transcribe")
      return std::nullopt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--port") continue;
    if (i + 1 < args.size())
      if (auto port = parse_port(args[i + 1])) return port;
    break;
  }
  return kDefaultServicePort;
}

std::vector<uint8_t> encode_with_id(Kind kind, uint32_t id, uint32_t sequence, std::span<const uint8_t> body) {
  return ombrel::service::encodeFrame(kind, id, sequence, body);
}

std::variant<Frame, std::string> read_frame(int fd) {
  uint8_t header[ombrel::service::kFrameHeaderSize];
  if (auto error = read_exactly(fd, header, sizeof header); !error.empty()) return error;
  using ombrel::service::readLE;
  uint32_t length = readLE<uint32_t>(header, 0);
  uint16_t version = readLE<uint16_t>(header, 6);
  if (version != 1) return "protocol version " + std::to_string(version);
  if (length > kMaxReadBody) return std::to_string(length) + "-byte frame";
  Frame frame;
  frame.kind = header[4];
  frame.id = readLE<uint32_t>(header, 8);
  frame.sequence = readLE<uint32_t>(header, 12);
  frame.body.resize(length);
  if (auto error = read_exactly(fd, frame.body.data(), length); !error.empty()) return error;
  return frame;
}

}  // namespace ombrel_desktop::settings
