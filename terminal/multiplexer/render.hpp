#pragma once
// Screens drawn from tmux's own rendering of a pane: the lines that
// `capture-pane -e` prints become rows of styled runs with a cursor, written
// as "snapshot" and "patch" render documents for attached viewers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/multiplexer/kitty_placement.hpp"

namespace pelk_tmux::render {

// Attribute bits of a run.
inline constexpr std::uint32_t kBold = 0x01;
inline constexpr std::uint32_t kItalic = 0x02;
inline constexpr std::uint32_t kStrikethrough = 0x04;
inline constexpr std::uint32_t kInverse = 0x08;
inline constexpr std::uint32_t kDim = 0x10;
inline constexpr std::uint32_t kHidden = 0x20;
inline constexpr std::uint32_t kBlink = 0x40;

// The drawing state that SGR sequences change; carried across the lines of one capture.
struct Pen {
  std::optional<std::uint32_t> fg, bg;
  std::uint32_t attrs = 0;
  std::optional<std::uint8_t> fg_palette;
  std::uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed
  bool shift_out = false;
  bool operator==(const Pen&) const = default;
};

struct Run {
  std::string text;
  std::optional<std::uint32_t> fg, bg;
  std::uint32_t attrs = 0;
  std::optional<std::uint8_t> fg_palette;
  std::uint8_t underline = 0;

  bool same_style(const Run& o) const {
    return fg == o.fg && bg == o.bg && attrs == o.attrs && fg_palette == o.fg_palette && underline == o.underline;
  }
  bool operator==(const Run&) const = default;
};

using Row = std::vector<Run>;

struct Cursor {
  std::uint16_t x = 0, y = 0;
  bool visible = false;
  std::string style = "block";
  bool operator==(const Cursor&) const = default;
};

struct Screen {
  std::vector<Row> rows;
  kitty::Layer layer;
  Cursor cursor;
  std::uint16_t cols = 0;
  std::uint16_t row_count = 0;

  // Each row's text without trailing white space, rows joined with "\n".
  std::string text() const;
  nlohmann::json snapshot(const std::string& terminalId) const;
  // Nothing when this screen equals `previous`.
  std::optional<nlohmann::json> patch(const std::string& terminalId, const Screen& previous) const;
};

// Colour of a palette index 0-255 as 0xRRGGBB.
std::uint32_t palette(std::uint8_t index);
// Display width of one code point: 0, 1 or 2 columns.
int char_width(char32_t cp);
// Display width of UTF-8 text (invalid bytes count one column each).
std::size_t text_width(std::string_view text);

// One captured line; width 0 means unknown (no padding, no tab limit).
Row parse_line(std::string_view line, std::uint16_t width, Pen& pen);
// Exactly `rows` rows from text cut at "\n", with one pen for all lines.
std::vector<Row> parse_rows(std::string_view text, std::uint16_t width, std::uint16_t rows);
// Columns of the widest of those rows on a screen `cols` wide, measured as
// the render lays them out (a TAB reaches at most the last column).
std::size_t widest_row(std::string_view text, std::uint16_t cols, std::uint16_t rows);

nlohmann::json run_json(const Run& run);
nlohmann::json row_json(std::size_t index, const Row& row);
nlohmann::json cursor_json(const Cursor& cursor);

}  // namespace pelk_tmux::render
