// Fuzz target: headset terminal frames as the sync port reads them (header,
// LZ4 body, protobuf Frame). A frame that decodes is encoded again and must
// decode to the same payload (a NaN the frame carries equal to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "terminal/protocol/frame_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = pelk_proto::framing::decode_frame(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const auto again = pelk_proto::framing::encode_routed_frame(decoded->frame);
  auto round = pelk_proto::framing::decode_frame(again);
  google::protobuf::util::DefaultFieldComparator floats;
  floats.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer same;
  same.set_field_comparator(&floats);
  if (!round || !same.Compare(round->frame, decoded->frame)) std::abort();
  return 0;
}
