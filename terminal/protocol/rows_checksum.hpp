#pragma once
// Row checksum of a terminal's screen as the headset sums it: FNV-1a, 64 bits,
// over each row's index (u32 LE, the row's position counted from 0) and, for
// each run of the row, its text, one zero byte, then fg, bg, attrs, underline
// and width_hint as u32 LE. One pass, no allocation.
#include <cstdint>
#include <ranges>
#include <string_view>

#include "terminal/protocol/headset_terminal.pb.h"

namespace pelk_proto::checksum {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

class RowsHasher {
 public:
  void byte(std::uint8_t b) { hash_ = (hash_ ^ b) * kFnvPrime; }
  void bytes(std::string_view s) {
    for (unsigned char c : s) byte(c);
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void row(std::uint32_t index) { u32(index); }
  void run(const generated::Run& run) {
    bytes(run.text());
    byte(0);
    u32(run.fg());
    u32(run.bg());
    u32(run.attrs());
    u32(static_cast<std::uint32_t>(run.underline()));
    u32(run.width_hint());
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kFnvOffsetBasis;
};

// `rows`: the rows of one terminal in screen order, each a range of Run.
template <std::ranges::input_range Rows>
  requires std::ranges::input_range<std::ranges::range_reference_t<Rows>>
std::uint64_t rows_checksum(const Rows& rows) {
  RowsHasher hasher;
  std::uint32_t index = 0;
  for (const auto& row : rows) {
    hasher.row(index++);
    for (const generated::Run& run : row) hasher.run(run);
  }
  return hasher.value();
}

}  // namespace pelk_proto::checksum
