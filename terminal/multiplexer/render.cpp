#include "terminal/multiplexer/render.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>

#include "terminal/multiplexer/numbers.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::render {

using nlohmann::json;

namespace {

constexpr std::uint32_t kBasic[16] = {0x1d1f21, 0xcc6666, 0xb5bd68, 0xf0c674, 0x81a2be, 0xb294bb,
                                      0x8abeb7, 0xc5c8c6, 0x666666, 0xd54e53, 0xb9ca4a, 0xe7c547,
                                      0x7aa6da, 0xc397d8, 0x70c0b1, 0xeaeaea};

// DEC special graphics for the bytes 0x2B..0x7E while shift-out is on.
char32_t line_drawing(char32_t c) {
  switch (c) {
    case 0x2B: return 0x2192;
    case 0x2C: return 0x2190;
    case 0x2D: return 0x2191;
    case 0x2E: return 0x2193;
    case 0x30: return 0x25AE;
    case 0x60: return 0x25C6;
    case 0x61: return 0x2592;
    case 0x62: return 0x2409;
    case 0x63: return 0x240C;
    case 0x64: return 0x240D;
    case 0x65: return 0x240A;
    case 0x66: return 0x00B0;
    case 0x67: return 0x00B1;
    case 0x68: return 0x2424;
    case 0x69: return 0x240B;
    case 0x6A: return 0x2518;
    case 0x6B: return 0x2510;
    case 0x6C: return 0x250C;
    case 0x6D: return 0x2514;
    case 0x6E: return 0x253C;
    case 0x6F: return 0x23BA;
    case 0x70: return 0x23BB;
    case 0x71: return 0x2500;
    case 0x72: return 0x23BC;
    case 0x73: return 0x23BD;
    case 0x74: return 0x251C;
    case 0x75: return 0x2524;
    case 0x76: return 0x2534;
    case 0x77: return 0x252C;
    case 0x78: return 0x2502;
    case 0x79: return 0x2264;
    case 0x7A: return 0x2265;
    case 0x7B: return 0x03C0;
    case 0x7C: return 0x2260;
    case 0x7D: return 0x00A3;
    case 0x7E: return 0x00B7;
    default: return c;
  }
}

std::optional<std::uint32_t> read_u32(std::string_view s) { return parse_u32(s); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (std::min<std::uint32_t>(r, 255) << 16) | (std::min<std::uint32_t>(g, 255) << 8) | std::min<std::uint32_t>(b, 255);
}

void reset(Pen& pen) {
  pen.fg.reset();
  pen.bg.reset();
  pen.attrs = 0;
  pen.fg_palette.reset();
  pen.underline = 0;
}

// 38, 48 or 58 in the colon form: "38:2:r:g:b", "38:2:space:r:g:b", "38:5:n".
void colon_colour(Pen& pen, std::uint32_t which, const std::vector<std::string_view>& sub) {
  std::optional<std::uint32_t> colour;
  std::optional<std::uint8_t> index;
  auto second = sub.size() > 1 ? read_u32(sub[1]) : std::nullopt;
  if (second == 2u) {
    std::vector<std::uint32_t> values;
    for (std::size_t k = 2; k < sub.size(); ++k) values.push_back(read_u32(sub[k]).value_or(0));
    if (values.size() >= 3) {
      auto n = values.size();
      colour = rgb(values[n - 3], values[n - 2], values[n - 1]);
    }
  } else if (second == 5u && sub.size() > 2) {
    auto idx = static_cast<std::uint8_t>(std::min<std::uint32_t>(read_u32(sub[2]).value_or(0), 255));
    colour = palette(idx);
    if (sub[1] == "5") index = idx;
  }
  if (which == 38) {
    pen.fg = colour;
    pen.fg_palette = index;
  } else if (which == 48) {
    pen.bg = colour;
  }
}

void apply_sgr(Pen& pen, std::string_view params) {
  if (params.empty()) {
    reset(pen);
    return;
  }
  auto fields = split(params, ';');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.find(':') != std::string_view::npos) {
      auto sub = split(f, ':');
      auto first = read_u32(sub[0]);
      if (!first) continue;
      if (*first == 4) {
        if (sub.size() < 2) {
          pen.underline = 1;
        } else if (auto kind = read_u32(sub[1])) {
          pen.underline = *kind <= 5 ? static_cast<std::uint8_t>(*kind) : 1;
        } else {
          pen.underline = 0;
        }
      } else if (*first == 38 || *first == 48) {
        colon_colour(pen, *first, sub);
      }
      continue;
    }
    std::uint32_t v = read_u32(f).value_or(0);
    switch (v) {
      case 0: reset(pen); break;
      case 1: pen.attrs |= kBold; break;
      case 2: pen.attrs |= kDim; break;
      case 3: pen.attrs |= kItalic; break;
      case 4: pen.underline = 1; break;
      case 5:
      case 6: pen.attrs |= kBlink; break;
      case 7: pen.attrs |= kInverse; break;
      case 8: pen.attrs |= kHidden; break;
      case 9: pen.attrs |= kStrikethrough; break;
      case 21: pen.underline = 2; break;
      case 22: pen.attrs &= ~(kBold | kDim); break;
      case 23: pen.attrs &= ~kItalic; break;
      case 24: pen.underline = 0; break;
      case 25: pen.attrs &= ~kBlink; break;
      case 27: pen.attrs &= ~kInverse; break;
      case 28: pen.attrs &= ~kHidden; break;
      case 29: pen.attrs &= ~kStrikethrough; break;
      case 39:
        pen.fg.reset();
        pen.fg_palette.reset();
        break;
      case 49: pen.bg.reset(); break;
      case 38:
      case 48:
      case 58: {
        auto mode = i + 1 < fields.size() ? read_u32(fields[i + 1]) : std::nullopt;
        if (mode != 2u && mode != 5u) {
          if (v == 38) {
            pen.fg.reset();
            pen.fg_palette.reset();
          } else if (v == 48) {
            pen.bg.reset();
          }
          break;
        }
        auto at = [&](std::size_t k) -> std::uint32_t {
          return k < fields.size() ? std::min<std::uint32_t>(read_u32(fields[k]).value_or(0), 255) : 0;
        };
        if (*mode == 5) {
          auto idx = static_cast<std::uint8_t>(at(i + 2));
          if (v == 38) {
            pen.fg = palette(idx);
            pen.fg_palette = idx;
          } else if (v == 48) {
            pen.bg = palette(idx);
          }
          i += 2;
        } else {
          std::uint32_t c = rgb(at(i + 2), at(i + 3), at(i + 4));
          if (v == 38) {
            pen.fg = c;
            pen.fg_palette.reset();
          } else if (v == 48) {
            pen.bg = c;
          }
          i += 4;
        }
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          pen.fg = kBasic[v - 30];
          pen.fg_palette = static_cast<std::uint8_t>(v - 30);
        } else if (v >= 90 && v <= 97) {
          pen.fg = kBasic[v - 82];
          pen.fg_palette = static_cast<std::uint8_t>(v - 82);
        } else if (v >= 40 && v <= 47) {
          pen.bg = kBasic[v - 40];
        } else if (v >= 100 && v <= 107) {
          pen.bg = kBasic[v - 92];
        }
        break;
    }
  }
}

void flush(Row& row, std::string& pending, const Pen& pen) {
  if (pending.empty()) return;
  Run style{std::string(), pen.fg, pen.bg, pen.attrs, pen.fg_palette, pen.underline};
  if (!row.empty() && row.back().same_style(style)) {
    row.back().text += pending;
  } else {
    style.text = std::move(pending);
    row.push_back(std::move(style));
  }
  pending.clear();
}

std::string hex_colour(std::uint32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", c & 0xFFFFFF);
  return buf;
}

json size_json(const Screen& s) { return json{{"cols", s.cols}, {"rows", s.row_count}}; }

}  // namespace

std::uint32_t palette(std::uint8_t index) {
  if (index < 16) return kBasic[index];
  if (index < 232) {
    unsigned n = index - 16u;
    auto comp = [](unsigned c) -> std::uint32_t { return c == 0 ? 0 : 55 + 40 * c; };
    return (comp(n / 36) << 16) | (comp((n / 6) % 6) << 8) | comp(n % 6);
  }
  std::uint32_t g = 8 + 10 * (index - 232u);
  return (g << 16) | (g << 8) | g;
}

int char_width(char32_t cp) {
  if (cp > 0x10FFFF) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return std::clamp(w, 0, 2);
}

std::size_t text_width(std::string_view text) {
  std::string valid = text::valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
  std::size_t pos = 0, width = 0;
  while (pos < valid.size()) width += static_cast<std::size_t>(char_width(text::next_code_point(valid, pos)));
  return width;
}

Row parse_line(std::string_view raw, std::uint16_t width, Pen& pen) {
  std::string owned;
  std::string_view line = raw;
  if (!text::valid_utf8(raw)) {
    owned = text::lossy_utf8(raw);
    line = owned;
  }
  Row row;
  std::string pending;
  std::size_t col = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    char32_t c = text::next_code_point(line, pos);
    if (c == 0x09) {
      std::size_t n = 8 - (col % 8);
      if (width != 0) n = std::min<std::size_t>(n, width > col ? width - col : 0);
      pending.append(n, ' ');
      col += n;
      continue;
    }
    if (c == 0x0E) {
      pen.shift_out = true;
      continue;
    }
    if (c == 0x0F) {
      pen.shift_out = false;
      continue;
    }
    if (c == 0x1B) {
      if (pos >= line.size()) break;  // a lone ESC at the end
      char32_t next = text::next_code_point(line, pos);
      if (next == '[') {
        std::size_t start = pos;
        std::optional<char> final;
        while (pos < line.size()) {
          unsigned char b = static_cast<unsigned char>(line[pos]);
          if (b >= 0x40 && b <= 0x7E) {
            final = static_cast<char>(b);
            break;
          }
          text::next_code_point(line, pos);
        }
        if (!final) break;  // the line ended inside the sequence
        std::string_view params = line.substr(start, pos - start);
        ++pos;
        if (*final == 'm') {
          flush(row, pending, pen);
          apply_sgr(pen, params);
        }
      } else if (next == ']') {
        while (pos < line.size()) {
          char32_t o = text::next_code_point(line, pos);
          if (o == 0x07) break;
          if (o == 0x1B) {
            if (pos < line.size()) text::next_code_point(line, pos);
            break;
          }
        }
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
    if (pen.shift_out) c = line_drawing(c);
    text::append_utf8(pending, c);
    col += static_cast<std::size_t>(char_width(c));
  }
  flush(row, pending, pen);
  if (col < width) {
    std::string pad(width - col, ' ');
    Run plain;
    if (!row.empty() && row.back().same_style(plain)) {
      row.back().text += pad;
    } else {
      plain.text = std::move(pad);
      row.push_back(std::move(plain));
    }
  }
  return row;
}

std::vector<Row> parse_rows(std::string_view text, std::uint16_t width, std::uint16_t rows) {
  std::vector<Row> out;
  out.reserve(rows);
  Pen pen;
  std::size_t start = 0;
  bool more = true;
  for (std::uint16_t i = 0; i < rows; ++i) {
    std::string_view line;
    if (more) {
      auto nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        line = text.substr(start);
        more = false;
      } else {
        line = text.substr(start, nl - start);
        start = nl + 1;
      }
    }
    out.push_back(parse_line(line, width, pen));
  }
  return out;
}

std::size_t widest_row(std::string_view text, std::uint16_t cols, std::uint16_t rows) {
  std::size_t widest = 0;
  for (const auto& row : parse_rows(text, cols, rows)) {
    std::size_t width = 0;
    for (const auto& run : row) width += text_width(run.text);
    widest = std::max(widest, width);
  }
  return widest;
}

json run_json(const Run& run) {
  static const char* kinds[] = {"", "single", "double", "curly", "dotted", "dashed"};
  json j{{"text", run.text},
         {"fg", run.fg ? json(hex_colour(*run.fg)) : json(nullptr)},
         {"bg", run.bg ? json(hex_colour(*run.bg)) : json(nullptr)},
         {"attrs", run.attrs}};
  if (run.underline >= 1 && run.underline <= 5) j["underline"] = kinds[run.underline];
  return j;
}

json row_json(std::size_t index, const Row& row) {
  json runs = json::array();
  for (const auto& r : row) runs.push_back(run_json(r));
  return json{{"row", index}, {"runs", std::move(runs)}};
}

json cursor_json(const Cursor& c) {
  return json{{"x", c.x}, {"y", c.y}, {"style", c.style}, {"blink", true}, {"visible", c.visible}, {"color", nullptr}};
}

std::string Screen::text() const {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    std::string line;
    for (const auto& r : rows[i]) line += r.text;
    // Trailing Unicode white space goes.
    std::size_t pos = 0, keep = 0;
    while (pos < line.size()) {
      char32_t cp = text::next_code_point(line, pos);
      if (!text::is_unicode_space(cp)) keep = pos;
    }
    line.resize(keep);
    out += line;
  }
  return out;
}

json Screen::snapshot(const std::string& terminalId) const {
  json rowsJson = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) rowsJson.push_back(row_json(i, rows[i]));
  json r{{"size", size_json(*this)},
         {"cursor", cursor_json(cursor)},
         {"default_fg", "#ffffff"},
         {"default_bg", "#000000"},
         {"rows", std::move(rowsJson)},
         {"scrollback_rows", 0}};
  if (!layer.spans.empty()) r["image_layer"] = kitty::to_json_value(layer);
  return json{{"kind", "snapshot"}, {"terminal_id", terminalId}, {"render", std::move(r)}};
}

std::optional<json> Screen::patch(const std::string& terminalId, const Screen& prev) const {
  bool sameSize = cols == prev.cols && row_count == prev.row_count;
  if (sameSize && cursor == prev.cursor && rows == prev.rows && layer == prev.layer) return std::nullopt;
  bool fullReset = !sameSize;
  json rowsJson = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (fullReset || i >= prev.rows.size() || rows[i] != prev.rows[i]) rowsJson.push_back(row_json(i, rows[i]));
  }
  json r{{"cursor", cursor_json(cursor)}, {"rows", std::move(rowsJson)}};
  if (fullReset) {
    r["full_reset"] = true;
    r["size"] = size_json(*this);
  }
  if (!(layer == prev.layer) || (fullReset && !layer.spans.empty())) r["image_layer"] = kitty::to_json_value(layer);
  return json{{"kind", "patch"}, {"terminal_id", terminalId}, {"render", std::move(r)}};
}

}  // namespace pelk_tmux::render
