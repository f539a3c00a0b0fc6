#include "terminal/multiplexer/keys.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "terminal/multiplexer/numbers.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::keys {

namespace {

std::vector<char32_t> code_points(std::string_view s) {
  std::string valid = text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < valid.size()) out.push_back(text::next_code_point(valid, pos));
  return out;
}

std::string to_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

std::optional<std::string> named(std::string_view k) {
  struct Entry {
    std::string_view key, name;
  };
  static constexpr Entry table[] = {
      {" ", "Space"},        {"space", "Space"},   {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},    {"home", "Home"},     {"end", "End"},       {"pageup", "PPage"},  {"pagedown", "NPage"},
      {"insert", "IC"},      {"ins", "IC"},        {"delete", "DC"},     {"del", "DC"},        {"backspace", "BSpace"},
      {"enter", "Enter"},    {"return", "Enter"},  {"escape", "Escape"}, {"esc", "Escape"},    {"tab", "Tab"},
      {"backtab", "BTab"},
  };
  for (const auto& e : table) {
    if (e.key == k) return std::string(e.name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> tmux_key(std::string_view input) {
  // Leading white space goes, then everything is lower-cased.
  auto cps = code_points(input);
  std::size_t first = 0;
  while (first < cps.size() && text::is_unicode_space(cps[first])) ++first;
  std::vector<char32_t> lowered;
  for (std::size_t i = first; i < cps.size(); ++i) {
    lowered.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cps[i]))));
  }
  std::string s = to_utf8(lowered);
  bool spaceKey = s.size() >= 2 && s.compare(s.size() - 2, 2, "+ ") == 0;
  if (!spaceKey) {
    while (!lowered.empty() && text::is_unicode_space(lowered.back())) lowered.pop_back();
    s = to_utf8(lowered);
    if (s.empty()) return std::nullopt;
  }
  std::vector<std::string> parts;
  {
    std::size_t start = 0;
    for (;;) {
      auto p = s.find('+', start);
      if (p == std::string::npos) {
        parts.push_back(s.substr(start));
        break;
      }
      parts.push_back(s.substr(start, p - start));
      start = p + 1;
    }
  }
  std::string key;
  std::size_t modifierCount;
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "++") == 0) {
    key = "+";
    modifierCount = parts.size() - 2;
  } else {
    key = parts.back();
    modifierCount = parts.size() - 1;
  }
  bool ctrl = false, alt = false, shift = false;
  for (std::size_t i = 0; i < modifierCount; ++i) {
    const auto& w = parts[i];
    if (w == "ctrl" || w == "control") {
      ctrl = true;
    } else if (w == "alt" || w == "meta" || w == "option") {
      alt = true;
    } else if (w == "shift") {
      shift = true;
    } else {
      return std::nullopt;
    }
  }
  std::string name;
  if (key == "tab" && shift) {
    name = "BTab";
    shift = false;
  } else if (auto n = named(key)) {
    name = *n;
  } else {
    bool done = false;
    if (key.size() > 1 && key[0] == 'f') {
      if (auto number = parse_decimal(std::string_view(key).substr(1), 255)) {
        if (*number < 1 || *number > 12) return std::nullopt;
        name = "F" + std::to_string(*number);
        done = true;
      }
    }
    if (!done) {
      auto kc = code_points(key);
      if (kc.size() != 1) return std::nullopt;
      char32_t c = kc[0];
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
      if (shift && c >= 'a' && c <= 'z' && !ctrl) {
        c = c - 'a' + 'A';
        shift = false;
      }
      text::append_utf8(name, c);
    }
  }
  std::string out;
  if (ctrl) out += "C-";
  if (alt) out += "M-";
  if (shift) out += "S-";
  return out + name;
}

namespace {

void encode(std::string& out, bool sgr, unsigned code, bool release, unsigned x, unsigned y) {
  if (sgr) {
    out += "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) + (release ? "m" : "M");
    return;
  }
  out += "\x1b[M";
  out += static_cast<char>(32 + code);
  out += static_cast<char>(32 + std::min(x, 223u));
  out += static_cast<char>(32 + std::min(y, 223u));
}

}  // namespace

std::optional<std::string> mouse_report(const MouseModes& modes, MouseKind kind, std::optional<MouseButton> button,
                                        std::uint16_t row, std::uint16_t column, std::int32_t deltaColumns,
                                        std::int32_t deltaRows, MouseModifiers mods) {
  if (!modes.standard && !modes.button && !modes.any) return std::nullopt;
  unsigned bits = (mods.shift ? 4u : 0u) + (mods.alt ? 8u : 0u) + (mods.ctrl ? 16u : 0u);
  unsigned x = column + 1u, y = row + 1u;
  unsigned number = button ? static_cast<unsigned>(*button) : 0u;
  std::string out;
  switch (kind) {
    case MouseKind::Down:
      encode(out, modes.sgr, number + bits, false, x, y);
      break;
    case MouseKind::Up:
      // The classic encoding has no button in a release: code 3.
      encode(out, modes.sgr, (modes.sgr ? number : 3u) + bits, true, x, y);
      break;
    case MouseKind::Move: {
      if (!(modes.any || (modes.button && button))) return std::nullopt;
      unsigned code = button ? number + 32 : 35;
      encode(out, modes.sgr, code + bits, false, x, y);
      break;
    }
    case MouseKind::Wheel: {
      auto repeat = [&](std::int32_t delta, unsigned negative, unsigned positive) {
        if (delta == 0) return;
        unsigned code = (delta < 0 ? negative : positive) + bits;
        long steps = std::min<long>(std::labs(static_cast<long>(delta)), 20);
        for (long i = 0; i < steps; ++i) encode(out, modes.sgr, code, false, x, y);
      };
      repeat(deltaRows, 64, 65);
      repeat(deltaColumns, 66, 67);
      if (out.empty()) return std::nullopt;
      break;
    }
  }
  return out;
}

}  // namespace pelk_tmux::keys
