#pragma once
// Reading and writing the link relay's wire: the first bytes of a connection
// (a pairing request or the link token) and relay frames.
#include <cstdint>
#include <span>
#include <vector>

namespace ombrel::links::relay {

struct Frame {
  uint8_t type = 0;
  uint32_t channel = 0;
  std::span<const uint8_t> payload;
};

inline constexpr size_t frameHeaderSize = 9;

enum class FrameRead { frame, needMore, tooLarge };

// The frame at the front of `bytes`; `used` is its whole size when one is
// complete. A header announcing more than `limit` payload bytes is refused
// before its payload arrives.
FrameRead readFrame(std::span<const uint8_t> bytes, uint32_t limit, Frame& frame, size_t& used);

// Writes the frame header of `length` payload bytes at `at` (frameHeaderSize bytes).
void writeFrameHeader(uint8_t* at, uint8_t type, uint32_t channel, uint32_t length);
// Appends one frame to a byte vector: type, channel (u32 LE), payload length
// (u32 LE), payload.
template <class Bytes>
void appendFrame(Bytes& out, uint8_t type, uint32_t channel, std::span<const uint8_t> payload) {
  uint8_t header[frameHeaderSize];
  writeFrameHeader(header, type, channel, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), header, header + frameHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Opening {
  enum Kind { needMore, pairing, token, refused } kind = needMore;
  size_t used = 0;                    // bytes the pairing request or token took
  std::span<const uint8_t> body;      // the pairing request's JSON body
};

// Tells a pairing request ("OMP1", u16 LE length 1..bodyLimit, body) from the
// link token, which is compared in constant time. A wrong token, or a pairing
// length of 0 or above the limit, is refused.
Opening readOpening(std::span<const uint8_t> bytes, std::span<const uint8_t> token, size_t bodyLimit);

}  // namespace ombrel::links::relay
