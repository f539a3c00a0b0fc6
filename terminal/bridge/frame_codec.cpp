#include "terminal/bridge/frame_codec.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include <lz4.h>

namespace pelk_proto::framing {

namespace {

void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t getU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void Header::write_to(std::uint8_t* out) const {
  putU32(out, length);
  out[4] = kind;
  out[5] = flags;
  putU16(out + 6, version);
  putU32(out + 8, terminal);
  putU32(out + 12, sequence);
}

void Header::write(std::vector<std::uint8_t>& out) const {
  const std::size_t at = out.size();
  out.resize(at + kHeaderSize);
  write_to(out.data() + at);
}

Header Header::read(const std::uint8_t* bytes) {
  Header h;
  h.length = getU32(bytes);
  h.kind = bytes[4];
  h.flags = bytes[5];
  h.version = getU16(bytes + 6);
  h.terminal = getU32(bytes + 8);
  h.sequence = getU32(bytes + 12);
  return h;
}

// ---------------------------------------------------------------------------

FramingError FramingError::short_buffer(std::size_t need, std::size_t have) {
  FramingError e(Variant::Short);
  e.need_ = need;
  e.have_ = have;
  return e;
}

FramingError FramingError::version(std::uint16_t version) {
  FramingError e(Variant::Version);
  e.version_ = version;
  return e;
}

FramingError FramingError::kind(std::uint8_t kind) {
  FramingError e(Variant::Kind);
  e.header_kind_ = kind;
  return e;
}

FramingError FramingError::kind_mismatch(std::uint8_t header, std::uint8_t payload) {
  FramingError e(Variant::KindMismatch);
  e.header_kind_ = header;
  e.payload_kind_ = payload;
  return e;
}

FramingError FramingError::lz4(std::string description) {
  FramingError e(Variant::Lz4);
  e.text_ = std::move(description);
  return e;
}

FramingError FramingError::decode(codec::DecodeError error) {
  FramingError e(Variant::Decode);
  e.decode_ = std::move(error);
  return e;
}

std::string FramingError::message() const {
  switch (variant_) {
    case Variant::Short:
      return "buffer too short: need " + std::to_string(need_) + " bytes, have " + std::to_string(have_);
    case Variant::Version:
      return "unsupported protocol version " + std::to_string(version_);
    case Variant::Kind:
      return "unknown payload kind " + std::to_string(header_kind_);
    case Variant::KindMismatch:
      return "header kind " + std::to_string(header_kind_) + " does not match payload kind " +
             std::to_string(payload_kind_);
    case Variant::Lz4:
      return "lz4: " + text_;
    case Variant::Decode:
      return "protobuf: " + decode_.text();
  }
  return {};
}

// ---------------------------------------------------------------------------

std::uint8_t payload_kind(const generated::Frame& frame) {
  return static_cast<std::uint8_t>(frame.payload_case());
}

RoutingIds routing_ids(const generated::Frame& frame) {
  switch (frame.payload_case()) {
    case generated::Frame::kRows:
      return {frame.rows().terminal(), frame.rows().sequence()};
    case generated::Frame::kChecksum:
      return {frame.checksum().terminal(), frame.checksum().sequence()};
    case generated::Frame::kCursor:
      return {frame.cursor().terminal(), 0};
    case generated::Frame::kAttachState:
      return {frame.attach_state().terminal(), 0};
    default:
      return {};
  }
}

std::vector<std::uint8_t> encode_frame(const generated::Frame& frame, std::uint32_t terminal,
                                       std::uint32_t sequence) {
  codec::quiet_protobuf_logs();
  std::optional<generated::Frame> scratch;
  const generated::Frame& message = codec::detail::encodable(frame, scratch);
  const std::size_t n = message.ByteSizeLong();

  Header header;
  header.kind = payload_kind(message);
  header.terminal = terminal;
  header.sequence = sequence;

  std::vector<std::uint8_t> out;
  if (n <= kRawBodyMax) {
    header.length = static_cast<std::uint32_t>(n);
    out.resize(kHeaderSize + n);
    message.SerializeWithCachedSizesToArray(out.data() + kHeaderSize);
    header.write_to(out.data());
    return out;
  }

  // The encoding goes to a per-thread scratch buffer, the block straight
  // into the frame.
  thread_local std::unique_ptr<std::uint8_t[]> raw;
  thread_local std::size_t rawCapacity = 0;
  if (rawCapacity < n) {
    raw = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    rawCapacity = n;
  }
  message.SerializeWithCachedSizesToArray(raw.get());
  const int bound = LZ4_compressBound(static_cast<int>(n));
  out.resize(kHeaderSize + 4 + static_cast<std::size_t>(bound));
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(raw.get()),
                                         reinterpret_cast<char*>(out.data() + kHeaderSize + 4),
                                         static_cast<int>(n), bound);
  putU32(out.data() + kHeaderSize, static_cast<std::uint32_t>(n));
  out.resize(kHeaderSize + 4 + static_cast<std::size_t>(block));
  header.flags = kFlagLz4;
  header.length = static_cast<std::uint32_t>(4 + block);
  header.write_to(out.data());
  if (rawCapacity > kMaxBodyLength) {  // keep no huge buffer around
    raw.reset();
    rawCapacity = 0;
  }
  return out;
}

std::vector<std::uint8_t> encode_routed_frame(const generated::Frame& frame) {
  const RoutingIds ids = routing_ids(frame);
  return encode_frame(frame, ids.terminal, ids.sequence);
}

pelk_bridge::Result<DecodedFrame, FramingError> decode_frame(std::span<const std::uint8_t> bytes) {
  using pelk_bridge::fail;
  if (bytes.size() < kHeaderSize) return fail(FramingError::short_buffer(kHeaderSize, bytes.size()));
  const Header header = Header::read(bytes.data());
  if (header.kind < kFirstKind || header.kind > kLastKind) return fail(FramingError::kind(header.kind));
  if (header.version != kVersion) return fail(FramingError::version(header.version));
  const std::size_t total = kHeaderSize + static_cast<std::size_t>(header.length);
  if (bytes.size() < total) return fail(FramingError::short_buffer(total, bytes.size()));

  std::span<const std::uint8_t> body = bytes.subspan(kHeaderSize, header.length);
  std::unique_ptr<std::uint8_t[]> expanded;
  if (header.compressed()) {
    if (header.length < 4) return fail(FramingError::short_buffer(4, header.length));
    const std::uint32_t announced = getU32(body.data());
    // The announced size is the peer's word: never allocate beyond the
    // largest body a reader takes.
    if (announced > kMaxBodyLength)
      return fail(FramingError::lz4("announced size " + std::to_string(announced) + " exceeds the limit of " +
                                    std::to_string(kMaxBodyLength) + " bytes"));
    const std::size_t blockSize = header.length - 4;
    if (blockSize == 0) return fail(FramingError::lz4("empty block"));
    expanded = std::make_unique_for_overwrite<std::uint8_t[]>(announced == 0 ? 1 : announced);
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                                             reinterpret_cast<char*>(expanded.get()),
                                             static_cast<int>(blockSize), static_cast<int>(announced));
    if (produced < 0)
      return fail(FramingError::lz4("corrupt block or output over " + std::to_string(announced) +
                                    " bytes (fault at input byte " + std::to_string(-produced - 1) + ")"));
    body = {expanded.get(), static_cast<std::size_t>(produced)};
  }

  auto report = codec::check_encoding(generated::Frame::descriptor(), body);
  if (!report) return fail(FramingError::decode(std::move(report.error())));
  codec::quiet_protobuf_logs();
  DecodedFrame decoded{header, {}};
  if (!decoded.frame.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(FramingError::decode(codec::DecodeError{"malformed message", {}}));
  if (report->unknown_fields) decoded.frame.DiscardUnknownFields();

  const std::uint8_t kind = payload_kind(decoded.frame);
  if (kind != header.kind) return fail(FramingError::kind_mismatch(header.kind, kind));
  return decoded;
}

}  // namespace pelk_proto::framing
