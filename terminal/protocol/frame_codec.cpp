#include "terminal/protocol/frame_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <optional>

#include <lz4.h>

#include "terminal/protocol/utf8.hpp"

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

namespace {

// The Frame's payload arm of field number `kind` (1..19).
const google::protobuf::FieldDescriptor* armField(int kind) {
  static const auto arms = [] {
    std::array<const google::protobuf::FieldDescriptor*, kLastKind + 1> table{};
    for (int k = kFirstKind; k <= kLastKind; ++k) table[static_cast<std::size_t>(k)] = generated::Frame::descriptor()->FindFieldByNumber(k);
    return table;
  }();
  return arms[static_cast<std::size_t>(kind)];
}

// The fast road for the bulk of the traffic: a body that is exactly one
// `rows` arm whose messages hold only their own fields with their own wire
// types is decoded in one pass, straight into `rows` (cleared first, its
// storage reused). Anything else returns false and takes the general road,
// which also names the fault of a malformed body.
class RowsReader {
 public:
  RowsReader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  bool frame(generated::Rows& rows) {
    if (p_ >= end_ || *p_ != 0x22) return false;  // field 4, length-delimited
    ++p_;
    std::uint64_t n = 0;
    if (!varint(n) || n != static_cast<std::uint64_t>(end_ - p_)) return false;
    return this->rows(rows, end_);
  }

 private:
  bool varint(std::uint64_t& value) {
    if (p_ < end_ && *p_ < 0x80) {
      value = *p_++;
      return true;
    }
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return false;
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return false;
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // A key of a known field number (1..15 here) with the expected wire type.
  bool key(const std::uint8_t* end, int& number, int& wire) {
    if (p_ >= end || *p_ >= 0x80) return false;  // every field here has a one-byte key
    number = *p_ >> 3;
    wire = *p_ & 7;
    ++p_;
    return number != 0;
  }
  bool u32(const std::uint8_t* end, int wire, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (wire != 0 || p_ >= end) return false;
    const std::uint8_t* saved = end_;
    end_ = end;
    const bool ok = varint(v);
    end_ = saved;
    out = static_cast<std::uint32_t>(v);
    return ok;
  }
  bool span(const std::uint8_t* end, int wire, const std::uint8_t*& begin, const std::uint8_t*& stop) {
    if (wire != 2) return false;
    std::uint64_t n = 0;
    const std::uint8_t* saved = end_;
    end_ = end;
    const bool ok = varint(n);
    end_ = saved;
    if (!ok || n > static_cast<std::uint64_t>(end - p_)) return false;
    begin = p_;
    stop = p_ + n;
    p_ = stop;
    return true;
  }

  bool rows(generated::Rows& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      std::uint32_t v = 0;
      const std::uint8_t *b = nullptr, *e = nullptr;
      switch (number) {
        case 1: if (!u32(end, wire, v)) return false; m.set_terminal(v); break;
        case 2: if (!u32(end, wire, v)) return false; m.set_generation(v); break;
        case 3: if (!u32(end, wire, v)) return false; m.set_sequence(v); break;
        case 4: if (!u32(end, wire, v)) return false; m.set_cols(v); break;
        case 5: if (!u32(end, wire, v)) return false; m.set_rows(v); break;
        case 6: {
          if (!span(end, wire, b, e)) return false;
          const std::uint8_t* after = p_;
          p_ = b;
          if (!row(*m.add_dirty(), e)) return false;
          p_ = after;
          break;
        }
        case 7: {
          std::uint64_t flag = 0;
          if (wire != 0 || !varintIn(end, flag)) return false;
          m.set_full_reset(flag != 0);
          break;
        }
        case 8: if (!u32(end, wire, v)) return false; m.set_default_fg(v); break;
        case 9: if (!u32(end, wire, v)) return false; m.set_default_bg(v); break;
        case 10: {
          if (!span(end, wire, b, e)) return false;
          const std::uint8_t* after = p_;
          p_ = b;
          if (!layer(*m.mutable_image_layer(), e)) return false;  // a repeat merges
          p_ = after;
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool varintIn(const std::uint8_t* end, std::uint64_t& v) {
    const std::uint8_t* saved = end_;
    end_ = end;
    const bool ok = varint(v);
    end_ = saved;
    return ok;
  }

  bool row(generated::Row& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      if (number == 1) {
        std::uint32_t v = 0;
        if (!u32(end, wire, v)) return false;
        m.set_index(v);
      } else if (number == 2) {
        const std::uint8_t *b = nullptr, *e = nullptr;
        if (!span(end, wire, b, e)) return false;
        const std::uint8_t* after = p_;
        p_ = b;
        if (!run(*m.add_runs(), e)) return false;
        p_ = after;
      } else {
        return false;
      }
    }
    return true;
  }

  bool run(generated::Run& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      std::uint32_t v = 0;
      switch (number) {
        case 1: {
          const std::uint8_t *b = nullptr, *e = nullptr;
          if (!span(end, wire, b, e)) return false;
          const std::string_view text(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
          if (!pelk_bridge::valid_utf8(text)) return false;
          m.mutable_text()->assign(text);
          break;
        }
        case 2: if (!u32(end, wire, v)) return false; m.set_fg(v); break;
        case 3: if (!u32(end, wire, v)) return false; m.set_bg(v); break;
        case 4: if (!u32(end, wire, v)) return false; m.set_attrs(v); break;
        case 5: if (!u32(end, wire, v)) return false; m.set_underline(static_cast<std::int32_t>(v)); break;
        case 6: if (!u32(end, wire, v)) return false; m.set_width_hint(v); break;
        default: return false;
      }
    }
    return true;
  }

  bool layer(generated::ImageLayer& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      const std::uint8_t *b = nullptr, *e = nullptr;
      if (!span(end, wire, b, e)) return false;
      const std::uint8_t* after = p_;
      p_ = b;
      bool ok = false;
      if (number == 1) ok = image(*m.add_images(), e);
      else if (number == 2) ok = imageSpan(*m.add_spans(), e);
      if (!ok) return false;
      p_ = after;
    }
    return true;
  }

  bool image(generated::TerminalImage& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      std::uint32_t v = 0;
      switch (number) {
        case 1: if (!u32(end, wire, v)) return false; m.set_id(v); break;
        case 2: if (!u32(end, wire, v)) return false; m.set_cols(v); break;
        case 3: if (!u32(end, wire, v)) return false; m.set_rows(v); break;
        case 4: {
          const std::uint8_t *b = nullptr, *e = nullptr;
          if (!span(end, wire, b, e)) return false;
          m.mutable_png()->assign(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
          break;
        }
        default: return false;
      }
    }
    return true;
  }

  bool imageSpan(generated::ImageSpan& m, const std::uint8_t* end) {
    while (p_ < end) {
      int number = 0, wire = 0;
      if (!key(end, number, wire)) return false;
      std::uint32_t v = 0;
      if (!u32(end, wire, v)) return false;
      switch (number) {
        case 1: m.set_image(v); break;
        case 2: m.set_row(v); break;
        case 3: m.set_col(v); break;
        case 4: m.set_image_row(v); break;
        case 5: m.set_image_col(v); break;
        case 6: m.set_count(v); break;
        default: return false;
      }
    }
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool readRowsFast(std::span<const std::uint8_t> body, generated::Frame& frame,
                  std::unique_ptr<google::protobuf::Message>& spare) {
  std::unique_ptr<generated::Rows> rows;
  if (spare && spare->GetDescriptor() == generated::Rows::descriptor()) {
    rows.reset(static_cast<generated::Rows*>(spare.release()));
    rows->Clear();
  } else {
    rows = std::make_unique<generated::Rows>();
  }
  RowsReader reader(body.data(), body.data() + body.size());
  if (!reader.frame(*rows)) {
    rows->Clear();
    spare = std::move(rows);  // the general road may still use its storage
    return false;
  }
  frame.set_allocated_rows(rows.release());
  return true;
}

// Reads the Frame container field by field: the last arm decides the
// payload, a repeated arm merges into the one before it, unknown fields are
// skipped. The bytes have passed the strict check, so their structure is
// sound. `spare` is an arm message of the header's kind kept from an earlier
// decode, reused so that its storage is not allocated again.
bool parseFrameBody(std::span<const std::uint8_t> body, generated::Frame& frame,
                    std::unique_ptr<google::protobuf::Message> spare) {
  namespace gp = google::protobuf;
  const gp::Reflection* reflection = generated::Frame::GetReflection();
  const std::uint8_t* p = body.data();
  const std::uint8_t* end = p + body.size();
  auto varint = [&]() {
    std::uint64_t v = 0;
    for (int shift = 0; p < end && shift < 70; shift += 7) {
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  std::function<void(std::uint64_t, int)> skip = [&](std::uint64_t number, int wire) {
    switch (wire) {
      case 0: varint(); break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 2: p += varint(); break;
      case 3:
        while (p < end) {
          const std::uint64_t key = varint();
          if ((key & 7) == 4 && (key >> 3) == number) break;
          skip(key >> 3, static_cast<int>(key & 7));
        }
        break;
      default: break;
    }
  };
  int current = 0;
  while (p < end) {
    const std::uint64_t key = varint();
    const int wire = static_cast<int>(key & 7);
    const std::uint64_t number = key >> 3;
    const gp::FieldDescriptor* arm = number <= kLastKind ? armField(static_cast<int>(number)) : nullptr;
    if (!arm || wire != 2) {
      skip(number, wire);
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(varint());
    const std::uint8_t* bytes = p;
    p += n;
    if (current == static_cast<int>(number)) {
      gp::Message* message = reflection->MutableMessage(&frame, arm);
      gp::io::CodedInputStream input(bytes, static_cast<int>(n));
      input.SetRecursionLimit(codec::kNestingBudget - 1);
      if (!message->MergeFromCodedStream(&input)) return false;
      continue;
    }
    current = static_cast<int>(number);
    gp::Message* message = nullptr;
    if (spare && spare->GetDescriptor() == arm->message_type()) {
      message = spare.release();
      reflection->SetAllocatedMessage(&frame, message, arm);
    } else {
      message = reflection->MutableMessage(&frame, arm);
    }
    if (!message->ParseFromArray(bytes, static_cast<int>(n))) return false;
  }
  return true;
}

}  // namespace

std::optional<FramingError> decode_frame_into(std::span<const std::uint8_t> bytes, DecodedFrame& out) {
  // Keep the earlier payload's message aside for reuse.
  std::unique_ptr<google::protobuf::Message> spare;
  if (out.frame.payload_case() != generated::Frame::PAYLOAD_NOT_SET) {
    const auto* arm = generated::Frame::descriptor()->FindFieldByNumber(static_cast<int>(out.frame.payload_case()));
    spare.reset(generated::Frame::GetReflection()->ReleaseMessage(&out.frame, arm));
  }
  out.frame.Clear();
  if (bytes.size() < kHeaderSize) return FramingError::short_buffer(kHeaderSize, bytes.size());
  const Header header = Header::read(bytes.data());
  if (header.kind < kFirstKind || header.kind > kLastKind) return FramingError::kind(header.kind);
  if (header.version != kVersion) return FramingError::version(header.version);
  const std::size_t total = kHeaderSize + static_cast<std::size_t>(header.length);
  if (bytes.size() < total) return FramingError::short_buffer(total, bytes.size());

  std::span<const std::uint8_t> body = bytes.subspan(kHeaderSize, header.length);
  constexpr std::size_t kKeptExpansion = 256 * 1024;
  thread_local std::unique_ptr<std::uint8_t[]> expanded;
  thread_local std::size_t expandedCapacity = 0;
  if (header.compressed()) {
    if (header.length < 4) return FramingError::short_buffer(4, header.length);
    const std::uint32_t announced = getU32(body.data());
    // The announced size is the peer's word: never allocate beyond the
    // largest body a reader takes.
    if (announced > kMaxBodyLength)
      return FramingError::lz4("announced size " + std::to_string(announced) + " exceeds the limit of " +
                               std::to_string(kMaxBodyLength) + " bytes");
    const std::size_t blockSize = header.length - 4;
    if (blockSize == 0) return FramingError::lz4("empty block");
    // A per-thread buffer, kept between frames up to a modest size.
    if (expandedCapacity < announced || expandedCapacity > kKeptExpansion) {
      expanded = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(announced, 1));
      expandedCapacity = std::max<std::size_t>(announced, 1);
    }
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                                             reinterpret_cast<char*>(expanded.get()),
                                             static_cast<int>(blockSize), static_cast<int>(announced));
    if (produced < 0)
      return FramingError::lz4("corrupt block or output over " + std::to_string(announced) +
                               " bytes (fault at input byte " + std::to_string(-produced - 1) + ")");
    body = {expanded.get(), static_cast<std::size_t>(produced)};
  }

  if (header.kind == generated::Frame::kRows && readRowsFast(body, out.frame, spare)) {
    out.header = header;
    return std::nullopt;
  }

  auto report = codec::check_encoding(generated::Frame::descriptor(), body);
  if (!report) return FramingError::decode(std::move(report.error()));
  codec::quiet_protobuf_logs();
  if (!parseFrameBody(body, out.frame, std::move(spare))) {
    out.frame.Clear();
    return FramingError::decode(codec::DecodeError{"malformed message", {}});
  }
  if (report->unknown_fields) out.frame.DiscardUnknownFields();

  const std::uint8_t kind = payload_kind(out.frame);
  if (kind != header.kind) {
    out.frame.Clear();
    return FramingError::kind_mismatch(header.kind, kind);
  }
  out.header = header;
  return std::nullopt;
}

pelk_bridge::Result<DecodedFrame, FramingError> decode_frame(std::span<const std::uint8_t> bytes) {
  DecodedFrame decoded;
  if (auto error = decode_frame_into(bytes, decoded)) return pelk_bridge::fail(std::move(*error));
  return decoded;
}

}  // namespace pelk_proto::framing
