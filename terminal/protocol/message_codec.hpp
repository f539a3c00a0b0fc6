#pragma once
// Encoding and decoding of single headset terminal messages by the protocol's
// own rules, around libprotobuf:
//
// - Decoding is checked first by a strict pass over the bytes (wire types of
//   known fields, varint and key limits, UTF-8 of string fields, the nesting
//   budget, unknown fields), which names where a fault lies; libprotobuf then
//   builds the message, and unknown fields are dropped so that they are never
//   written out again.
// - Encoding leaves out a float field holding -0.0, like +0.0.
// - libprotobuf's own log lines about malformed UTF-8 are kept off standard
//   error; its other log lines go through ombrel::log.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/protocol/result.hpp"

namespace pelk_proto::codec {

// Budget of message nesting a decode starts with (the outermost message is
// read at this budget, each nested level at one less).
inline constexpr int kNestingBudget = 100;

// Why a message did not decode and where: `path` holds (message, field) pairs
// innermost first, e.g. Run.text, Row.runs, Rows.dirty, Frame.payload.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> path;

  // "failed to decode message: Run.text: Row.runs: ...: <description>"
  std::string text() const;
};

// Result of a successful check of encoded bytes.
struct CheckReport {
  bool unknown_fields = false;  // at least one field the schema does not name
};

// Checks `bytes` as an encoding of `type`, read at `budget`.
pelk_bridge::Result<CheckReport, DecodeError> check_encoding(
    const google::protobuf::Descriptor* type, std::span<const std::uint8_t> bytes,
    int budget = kNestingBudget);

// Installs the filter on libprotobuf's log output (idempotent, thread-safe).
void quiet_protobuf_logs();

// True when a float field anywhere in `message` holds -0.0.
bool has_negative_zero(const generated::LayoutNode& node);
bool has_negative_zero(const generated::Screen& screen);
bool has_negative_zero(const generated::Topology& topology);
bool has_negative_zero(const generated::Frame& frame);
// Turns every -0.0 float field of `message` into +0.0.
void clear_negative_zero(generated::LayoutNode& node);
void clear_negative_zero(generated::Screen& screen);
void clear_negative_zero(generated::Topology& topology);
void clear_negative_zero(generated::Frame& frame);

namespace detail {
template <class M>
concept CarriesFloats = requires(const M& m) { has_negative_zero(m); };

// `message` itself, or a copy without negative zeros kept in `scratch`.
template <class M>
const M& encodable(const M& message, std::optional<M>& scratch) {
  if constexpr (CarriesFloats<M>) {
    if (has_negative_zero(message)) {
      scratch.emplace(message);
      clear_negative_zero(*scratch);
      return *scratch;
    }
  }
  return message;
}
}  // namespace detail

// Number of bytes `encode_message` produces.
template <class M>
std::size_t encoded_length(const M& message) {
  std::optional<M> scratch;
  return detail::encodable(message, scratch).ByteSizeLong();
}

// Appends the encoding of `message` (fields only, no length prefix) to `out`.
template <class M>
void encode_message(const M& message, std::string& out) {
  quiet_protobuf_logs();
  std::optional<M> scratch;
  const M& m = detail::encodable(message, scratch);
  const std::size_t n = m.ByteSizeLong();
  const std::size_t at = out.size();
  out.resize(at + n);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

template <class M>
std::string encode_message(const M& message) {
  std::string out;
  encode_message(message, out);
  return out;
}

// Reads fields from `bytes` into `message`; on failure `message` is left as
// it was.
std::optional<DecodeError> merge_message(google::protobuf::Message& message,
                                         std::span<const std::uint8_t> bytes,
                                         int budget = kNestingBudget);

template <class M>
pelk_bridge::Result<M, DecodeError> decode_message(std::span<const std::uint8_t> bytes,
                                                   int budget = kNestingBudget) {
  M message;
  if (auto error = merge_message(message, bytes, budget)) return pelk_bridge::fail(std::move(*error));
  return message;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pelk_proto::codec
