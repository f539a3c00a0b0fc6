#include "terminal/documents/cells.hpp"

#include <utf8proc.h>

namespace pelk_bridge::cells {

namespace gen = pelk_proto::generated;

std::optional<std::uint32_t> read_colour(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return std::nullopt;
  std::string_view digits = colour.substr(1);
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return 0xFF000000u | value;
}

std::uint32_t wire_colour(const std::optional<std::string>& colour) {
  if (!colour) return 0;
  return read_colour(*colour).value_or(0);
}

std::uint32_t wire_attrs(std::uint32_t attrs, bool underlined) {
  std::uint32_t out = 0;
  if (attrs & 0x01) out |= 0x01;
  if (attrs & 0x02) out |= 0x02;
  if (attrs & 0x04) out |= 0x20;
  if (attrs & 0x08) out |= 0x08;
  if (attrs & 0x10) out |= 0x10;
  if (attrs & 0x20) out |= 0x80;
  if (attrs & 0x40) out |= 0x40;
  if (underlined) out |= 0x04;
  return out;
}

namespace {

// Decodes the code points of valid UTF-8 text (render texts are valid).
std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

bool pictographic(utf8proc_int32_t cp) {
  return utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

int width_of(const std::vector<utf8proc_int32_t>& cps, std::size_t from, std::size_t to) {
  int width = 0;
  for (std::size_t i = from; i < to; ++i) {
    int w = utf8proc_charwidth(cps[i]);
    // Emoji presentation: a pictograph or keycap base followed by VS16 is wide.
    if (w == 1 && i + 1 < to && cps[i + 1] == 0xFE0F &&
        (pictographic(cps[i]) || cps[i] == '#' || cps[i] == '*' || (cps[i] >= '0' && cps[i] <= '9')))
      w = 2;
    if (w > 0) width += w;
  }
  return width;
}

struct Cell {
  std::string text;
  std::uint32_t fg, bg, attrs, underline;
  bool wide;
};

// Calls `each(begin, end)` with the byte range of every extended grapheme
// cluster of `text`.
template <class Each>
void clusters(std::string_view text, Each each) {
  const auto cps = code_points(text);
  // Byte offsets of each code point.
  std::vector<std::size_t> offsets;
  offsets.reserve(cps.size() + 1);
  {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
      offsets.push_back(at);
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
      at += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    offsets.push_back(text.size());
  }
  std::size_t start = 0;
  utf8proc_int32_t state = 0;
  for (std::size_t i = 1; i <= cps.size(); ++i) {
    if (i == cps.size() || utf8proc_grapheme_break_stateful(cps[i - 1], cps[i], &state)) {
      if (!each(start, i, offsets[start], offsets[i], cps)) return;
      start = i;
      state = 0;
    }
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

int cluster_width(std::string_view cluster) {
  const auto cps = code_points(cluster);
  return width_of(cps, 0, cps.size());
}

std::vector<gen::Run> wire_runs(const std::vector<model::RenderRun>& runs, std::uint32_t limit) {
  std::vector<Cell> cells;
  std::uint64_t column = 0;
  bool full = false;
  for (const auto& run : runs) {
    if (full) break;
    if (run.text.empty()) continue;
    const std::uint32_t fg = wire_colour(run.fg);
    const std::uint32_t bg = wire_colour(run.bg);
    const std::uint32_t attrs = wire_attrs(run.attrs, run.underline.has_value());
    const std::uint32_t underline = run.underline ? static_cast<std::uint32_t>(*run.underline) + 1 : 0;
    const bool hinted = run.width_hint && (*run.width_hint == 1 || *run.width_hint == 2);
    clusters(run.text, [&](std::size_t cp_from, std::size_t cp_to, std::size_t from, std::size_t to,
                           const std::vector<utf8proc_int32_t>& cps) {
      const int w = hinted ? *run.width_hint : width_of(cps, cp_from, cp_to);
      std::string_view text(run.text.data() + from, to - from);
      if (w >= 1) {
        column += w >= 2 ? 2 : 1;
        if (column > limit) {
          full = true;
          return false;
        }
        cells.push_back(Cell{std::string(text), fg, bg, attrs, underline, w >= 2});
      } else if (!cells.empty()) {
        cells.back().text += text;
      } else {
        cells.push_back(Cell{std::string(text), fg, bg, attrs, underline, false});
        column += 1;
      }
      return true;
    });
  }

  std::vector<gen::Run> out;
  bool last_open = false;  // the last run may take further single-code-point cells
  for (auto& cell : cells) {
    const bool single = count_code_points(cell.text) == 1;
    if (single) {
      const std::uint32_t hint = cell.wide ? 2 : 0;
      if (last_open) {
        auto& last = out.back();
        if (last.width_hint() == hint && last.fg() == cell.fg && last.bg() == cell.bg && last.attrs() == cell.attrs &&
            static_cast<std::uint32_t>(last.underline()) == cell.underline) {
          last.mutable_text()->append(cell.text);
          continue;
        }
      }
      gen::Run run;
      run.set_text(std::move(cell.text));
      run.set_fg(cell.fg);
      run.set_bg(cell.bg);
      run.set_attrs(cell.attrs);
      run.set_underline(static_cast<std::int32_t>(cell.underline));
      run.set_width_hint(hint);
      out.push_back(std::move(run));
      last_open = true;
    } else {
      gen::Run run;
      run.set_text(std::move(cell.text));
      run.set_fg(cell.fg);
      run.set_bg(cell.bg);
      run.set_attrs(cell.attrs);
      run.set_underline(static_cast<std::int32_t>(cell.underline));
      run.set_width_hint(cell.wide ? 3 : 1);
      out.push_back(std::move(run));
      last_open = false;
    }
  }
  return out;
}

}  // namespace pelk_bridge::cells
