#pragma once
// Service frames: a 16-byte little-endian header (u32 body length, u8 kind,
// u8 reserved 0, u16 version 1, u32 id, u32 sequence) and a body of at most 4 MiB.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::service {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFrameHeaderSize = 16;
constexpr uint32_t kMaxFrameBody = 4'194'304;

enum class Kind : uint8_t {
  hello = 1,
  welcome = 2,
  speechStart = 3,
  speechAudio = 4,
  speechFinish = 5,
  speechCancel = 6,
  speechTranscript = 7,
  error = 8,
  terminalRequest = 9,
  terminalReply = 10,
  aiRequest = 11,
  aiResult = 12,
  settingsState = 13,
  settingsSet = 14,
  settingsAction = 15,
  agentProgress = 16,
  aiCancel = 17,
  packBegin = 18,
  packChunk = 19,
  packEnd = 20,
  packResult = 21,
  packRemove = 22,
  speechStatus = 23,
  speechAction = 24,
  displayRequest = 25,
  displayEvent = 26,
  displayVideo = 27,
  castRequest = 28,
  castEvent = 29,
  keyboardCapture = 30,
  keyboardEvent = 31,
  castVideo = 32,
  settingsSetResult = 34,
  desktopSettingsRequest = 35,
  desktopSettingsReply = 36,
  desktopSettingsAvailability = 37,
};

// The kind with that raw value; none for 0, 33 and 38 to 255.
std::optional<Kind> kindFromRaw(uint8_t raw);
constexpr uint8_t rawValue(Kind kind) { return static_cast<uint8_t>(kind); }

struct Frame {
  uint8_t kind = 0;  // the raw kind byte exactly as received
  uint32_t id = 0;
  uint32_t sequence = 0;
  Bytes body;
};

// Thrown by FrameReader::next. Nothing is consumed, so a repeated call throws again.
class WireError : public std::runtime_error {
 public:
  enum class Case { version, tooLarge };
  static WireError version(uint16_t found);
  static WireError tooLarge(int64_t announced);
  Case which() const { return case_; }
  int64_t value() const { return value_; }
  std::string description() const { return what(); }

 private:
  WireError(Case c, int64_t value, const std::string& text) : std::runtime_error(text), case_(c), value_(value) {}
  Case case_;
  int64_t value_;
};

// Little-endian read of a fixed-width unsigned integer; the caller guarantees the bytes are there.
template <class T>
T readLE(const uint8_t* data, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(data[at + i]) << (8 * i));
  return value;
}

// Incremental frame parser: append received chunks to `buffer`, then call
// `next` until it returns nothing.
struct FrameReader {
  Bytes buffer;
  std::optional<Frame> next();
  void append(std::span<const uint8_t> bytes) { buffer.insert(buffer.end(), bytes.begin(), bytes.end()); }

 private:
  size_t start_ = 0;  // consumed prefix not yet trimmed from `buffer`
};

// Header then body, in one buffer reserved at its final size. No size check.
Bytes encodeFrame(Kind kind, uint32_t id, uint32_t sequence, std::span<const uint8_t> body);

// Compact JSON with sorted keys; "{}" when encoding fails.
Bytes jsonBody(const nlohmann::json& object);

// Parses a JSON body; nullopt unless it is a JSON object.
std::optional<nlohmann::json> parseJsonObject(std::span<const uint8_t> body);

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace ombrel::service
