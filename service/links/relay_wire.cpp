#include "service/links/relay_wire.hpp"

#include <cstring>

#include "service/links/link_identity.hpp"

namespace ombrel::links::relay {

namespace {

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

FrameRead readFrame(std::span<const uint8_t> bytes, uint32_t limit, Frame& frame, size_t& used) {
  if (bytes.size() < frameHeaderSize) return FrameRead::needMore;
  uint32_t length = readU32(bytes.data() + 5);
  if (length > limit) return FrameRead::tooLarge;
  if (bytes.size() - frameHeaderSize < length) return FrameRead::needMore;
  frame.type = bytes[0];
  frame.channel = readU32(bytes.data() + 1);
  frame.payload = bytes.subspan(frameHeaderSize, length);
  used = frameHeaderSize + length;
  return FrameRead::frame;
}

void writeFrameHeader(uint8_t* at, uint8_t type, uint32_t channel, uint32_t length) {
  at[0] = type;
  for (int i = 0; i < 4; ++i) at[1 + i] = uint8_t(channel >> (8 * i));
  for (int i = 0; i < 4; ++i) at[5 + i] = uint8_t(length >> (8 * i));
}

Opening readOpening(std::span<const uint8_t> bytes, std::span<const uint8_t> token, size_t bodyLimit) {
  Opening opening;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), pairingMagic.data(), 4) == 0) {
    if (bytes.size() < 6) return opening;
    size_t length = size_t(bytes[4]) | (size_t(bytes[5]) << 8);
    if (length == 0 || length > bodyLimit) {
      opening.kind = Opening::refused;
      return opening;
    }
    if (bytes.size() < 6 + length) return opening;
    opening.kind = Opening::pairing;
    opening.used = 6 + length;
    opening.body = bytes.subspan(6, length);
    return opening;
  }
  if (token.empty() || bytes.size() < token.size()) return opening;
  uint8_t difference = 0;
  for (size_t i = 0; i < token.size(); ++i) difference |= static_cast<uint8_t>(bytes[i] ^ token[i]);
  opening.kind = difference == 0 ? Opening::token : Opening::refused;
  opening.used = difference == 0 ? token.size() : 0;
  return opening;
}

}  // namespace ombrel::links::relay
