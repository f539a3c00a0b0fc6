#pragma once
// Headset terminal frames: a 16-byte little-endian header followed by one
// protobuf `Frame`, LZ4-compressed when its encoding is longer than 255 bytes.
//
//   offset 0  u32 length    body bytes after the header
//   offset 4  u8  kind      field number of the Frame's payload arm, 1..19
//   offset 5  u8  flags     bit 0: body is LZ4-compressed (others ignored)
//   offset 6  u16 version   always 1
//   offset 8  u32 terminal  routing id (rows, checksum, cursor, attach_state)
//   offset 12 u32 sequence  routing id (rows, checksum)
//
// A compressed body is a u32 little-endian size of the encoding followed by
// one raw LZ4 block; `length` counts both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/protocol/message_codec.hpp"
#include "terminal/protocol/result.hpp"

namespace pelk_proto::framing {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::uint8_t kFlagLz4 = 0x01;
// Encodings longer than this are compressed.
inline constexpr std::size_t kRawBodyMax = 255;
// Largest body a reader accepts, and largest encoding a compressed body may
// announce: 4 MiB.
inline constexpr std::uint32_t kMaxBodyLength = 4u * 1024u * 1024u;
inline constexpr std::uint8_t kFirstKind = 1;
inline constexpr std::uint8_t kLastKind = 19;

struct Header {
  std::uint32_t length = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint16_t version = kVersion;
  std::uint32_t terminal = 0;
  std::uint32_t sequence = 0;

  bool compressed() const { return (flags & kFlagLz4) != 0; }

  // Appends the 16 header bytes to `out`.
  void write(std::vector<std::uint8_t>& out) const;
  // Writes the 16 header bytes at `out`.
  void write_to(std::uint8_t* out) const;
  // Reads the 16 bytes at `bytes` (the caller guarantees 16 are there).
  static Header read(const std::uint8_t* bytes);

  bool operator==(const Header&) const = default;
};

// Why a frame did not decode.
class FramingError {
 public:
  enum class Variant { Short, Version, Kind, KindMismatch, Lz4, Decode };

  static FramingError short_buffer(std::size_t need, std::size_t have);
  static FramingError version(std::uint16_t version);
  static FramingError kind(std::uint8_t kind);
  static FramingError kind_mismatch(std::uint8_t header, std::uint8_t payload);
  static FramingError lz4(std::string description);
  static FramingError decode(codec::DecodeError error);

  Variant variant() const { return variant_; }
  std::size_t need() const { return need_; }           // Short
  std::size_t have() const { return have_; }           // Short
  std::uint16_t header_version() const { return version_; }  // Version
  std::uint8_t header_kind() const { return header_kind_; }  // Kind, KindMismatch
  std::uint8_t payload_kind() const { return payload_kind_; }  // KindMismatch
  // Only a Decode error has a cause: the protobuf decoding error.
  const codec::DecodeError* cause() const { return variant_ == Variant::Decode ? &decode_ : nullptr; }

  // The display text, e.g. "buffer too short: need 16 bytes, have 15".
  std::string message() const;

 private:
  explicit FramingError(Variant v) : variant_(v) {}
  Variant variant_;
  std::size_t need_ = 0, have_ = 0;
  std::uint16_t version_ = 0;
  std::uint8_t header_kind_ = 0, payload_kind_ = 0;
  std::string text_;
  codec::DecodeError decode_;
};

struct DecodedFrame {
  Header header;
  generated::Frame frame;
};

// Routing ids a frame's header carries, derived from its payload.
struct RoutingIds {
  std::uint32_t terminal = 0;
  std::uint32_t sequence = 0;
  bool operator==(const RoutingIds&) const = default;
};

// The field number of the frame's payload arm, 0 when it has none.
std::uint8_t payload_kind(const generated::Frame& frame);

// rows/checksum: (terminal, sequence); cursor/attach_state: (terminal, 0);
// every other arm: (0, 0).
RoutingIds routing_ids(const generated::Frame& frame);

// The whole frame, header and body, in one buffer of 16 + length bytes.
std::vector<std::uint8_t> encode_frame(const generated::Frame& frame, std::uint32_t terminal,
                                       std::uint32_t sequence);

// encode_frame with the routing ids of the payload.
std::vector<std::uint8_t> encode_routed_frame(const generated::Frame& frame);

// Decodes one whole frame from the start of `bytes`; bytes after the frame
// are ignored.
pelk_bridge::Result<DecodedFrame, FramingError> decode_frame(std::span<const std::uint8_t> bytes);

// The same into `out`, whose frame is cleared first and keeps the memory of
// its earlier contents: a reader that decodes frame after frame into one
// DecodedFrame allocates little. On failure `out.frame` is left empty.
std::optional<FramingError> decode_frame_into(std::span<const std::uint8_t> bytes, DecodedFrame& out);

}  // namespace pelk_proto::framing
