// Fuzz target: headset terminal frames as the sync port reads them (header,
// LZ4 body, protobuf Frame). A frame that decodes is encoded again and must
// decode to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <google/protobuf/util/message_differencer.h>

#include "terminal/protocol/frame_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = pelk_proto::framing::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const auto again = pelk_proto::framing::encode_routed_frame(decoded->frame);
  auto round = pelk_proto::framing::decode_frame(again);
  if (!round || !google::protobuf::util::MessageDifferencer::Equals(round->frame, decoded->frame)) std::abort();
  return 0;
}
