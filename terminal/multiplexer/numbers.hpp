#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelk_tmux {

// A decimal number as tmux writes it: an optional "+", then one or more ASCII
// digits, at most `max`. Anything else gives nothing.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_decimal(text, 4294967295ull);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

inline std::optional<std::uint16_t> parse_u16(std::string_view text) {
  auto v = parse_decimal(text, 65535ull);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace pelk_tmux
