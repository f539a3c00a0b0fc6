#include "frame.hpp"

#include "common/json_reading.hpp"

namespace ombrel::service {

std::optional<Kind> kindFromRaw(uint8_t raw) {
  if (raw == 0 || raw == 33 || raw > 37) return std::nullopt;
  return static_cast<Kind>(raw);
}

WireError WireError::version(uint16_t found) {
  return WireError(Case::version, found, "unsupported protocol version " + std::to_string(found));
}

WireError WireError::tooLarge(int64_t announced) {
  return WireError(Case::tooLarge, announced, "frame body of " + std::to_string(announced) + " bytes is too large");
}

std::optional<Frame> FrameReader::next() {
  // Drop the consumed prefix once it is large, so the buffer never holds more
  // than one incomplete frame plus one read for long.
  if (start_ > 0 && (start_ == buffer.size() || start_ >= 65536)) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  size_t available = buffer.size() - start_;
  if (available < kFrameHeaderSize) {
    if (start_ > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return std::nullopt;
  }
  const uint8_t* p = buffer.data() + start_;
  uint32_t length = readLE<uint32_t>(p, 0);
  uint8_t kind = p[4];
  uint16_t version = readLE<uint16_t>(p, 6);
  if (version != 1) throw WireError::version(version);
  if (length > kMaxFrameBody) throw WireError::tooLarge(length);
  if (available < kFrameHeaderSize + static_cast<size_t>(length)) {
    if (start_ > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return std::nullopt;
  }
  Frame frame;
  frame.kind = kind;
  frame.id = readLE<uint32_t>(p, 8);
  frame.sequence = readLE<uint32_t>(p, 12);
  frame.body.assign(p + kFrameHeaderSize, p + kFrameHeaderSize + length);
  start_ += kFrameHeaderSize + length;
  if (start_ == buffer.size()) {
    buffer.clear();
    start_ = 0;
  }
  return frame;
}

Bytes encodeFrame(Kind kind, uint32_t id, uint32_t sequence, std::span<const uint8_t> body) {
  Bytes out;
  out.resize(kFrameHeaderSize + body.size());
  uint8_t* p = out.data();
  auto put32 = [](uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
  };
  put32(p, static_cast<uint32_t>(body.size()));
  p[4] = rawValue(kind);
  p[5] = 0;
  p[6] = 1;
  p[7] = 0;
  put32(p + 8, id);
  put32(p + 12, sequence);
  if (!body.empty()) std::memcpy(p + kFrameHeaderSize, body.data(), body.size());
  return out;
}

Bytes jsonBody(const nlohmann::json& object) {
  try {
    // nlohmann's objects keep their keys sorted; invalid UTF-8 throws.
    std::string text = object.dump();
    return Bytes(text.begin(), text.end());
  } catch (...) {
    return Bytes{'{', '}'};
  }
}

std::optional<nlohmann::json> parseJsonObject(std::span<const uint8_t> body) {
  return readJsonObject(body);
}

}  // namespace ombrel::service
