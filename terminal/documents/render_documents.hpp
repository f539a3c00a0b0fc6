#pragma once
// Render documents: one attached terminal's screen as the terminal service
// renders it ("render" of a snapshot or patch item), and scroll positions
// ("scroll" of a scroll item).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/documents/document_reading.hpp"

namespace pelk_bridge::model {

// The number is the position, also used on the headset wire.
enum class CursorStyle : std::uint8_t { Block = 0, Underline = 1, Bar = 2 };

// The number is the position; a run without underline has none.
enum class UnderlineStyle : std::uint8_t { Single = 0, Double = 1, Curly = 2, Dotted = 3, Dashed = 4 };

struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Size&) const = default;
};

// x and y count cells from the top-left cell of the visible screen.
struct RenderCursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  CursorStyle style = CursorStyle::Block;
  bool blink = false;
  bool visible = false;
  bool operator==(const RenderCursor&) const = default;
};

// Attribute bits of RenderRun::attrs.
namespace attr {
inline constexpr std::uint32_t kBold = 0x01;
inline constexpr std::uint32_t kItalic = 0x02;
inline constexpr std::uint32_t kCrossedOut = 0x04;
inline constexpr std::uint32_t kReverse = 0x08;
inline constexpr std::uint32_t kDim = 0x10;
inline constexpr std::uint32_t kHidden = 0x20;
inline constexpr std::uint32_t kBlink = 0x40;
}  // namespace attr

// Characters of one row sharing one style. Colours are texts as sent
// ("#rrggbb"); none means the terminal's default colour.
struct RenderRun {
  std::string text;
  std::optional<std::string> fg;
  std::optional<std::string> bg;
  std::uint32_t attrs = 0;
  std::optional<UnderlineStyle> underline;
  std::optional<std::uint16_t> width_hint;
  bool operator==(const RenderRun&) const = default;
};

struct RenderRow {
  std::uint16_t row = 0;
  std::vector<RenderRun> runs;
  bool operator==(const RenderRow&) const = default;
};

struct RenderImage {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string png_base64;  // standard base64, decoded by the hub
  bool operator==(const RenderImage&) const = default;
};

// Cell i (0..count-1) is screen cell (row, col + i) showing image cell
// (image_row, image_col + i).
struct RenderImageSpan {
  std::uint32_t image = 0;
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  std::uint16_t image_row = 0;
  std::uint16_t image_col = 0;
  std::uint16_t count = 0;
  bool operator==(const RenderImageSpan&) const = default;
};

struct RenderImageLayer {
  std::vector<RenderImage> images;
  std::vector<RenderImageSpan> spans;
  bool operator==(const RenderImageLayer&) const = default;
};

}  // namespace pelk_bridge::model

namespace pelk_bridge::protocol {

// The render document as sent: a snapshot carries size, default colours and
// every row; a patch the cursor, the changed rows, and size with full_reset
// only when the size changed.
struct RawRender {
  std::optional<model::Size> size;
  model::RenderCursor cursor;
  bool full_reset = false;
  std::optional<std::string> default_fg;
  std::optional<std::string> default_bg;
  std::vector<model::RenderRow> rows;
  std::optional<model::RenderImageLayer> image_layer;
  bool operator==(const RawRender&) const = default;
};

struct RawScroll {
  std::uint64_t offset = 0;
  bool at_bottom = false;
  bool operator==(const RawScroll&) const = default;
};

template <>
model::CursorStyle read_value<model::CursorStyle>(const Json& value, Form form);
template <>
model::UnderlineStyle read_value<model::UnderlineStyle>(const Json& value, Form form);
template <>
model::Size read_value<model::Size>(const Json& value, Form form);
template <>
model::RenderCursor read_value<model::RenderCursor>(const Json& value, Form form);
template <>
model::RenderRun read_value<model::RenderRun>(const Json& value, Form form);
template <>
model::RenderRow read_value<model::RenderRow>(const Json& value, Form form);
template <>
model::RenderImage read_value<model::RenderImage>(const Json& value, Form form);
template <>
model::RenderImageSpan read_value<model::RenderImageSpan>(const Json& value, Form form);
template <>
model::RenderImageLayer read_value<model::RenderImageLayer>(const Json& value, Form form);
template <>
RawRender read_value<RawRender>(const Json& value, Form form);
template <>
RawScroll read_value<RawScroll>(const Json& value, Form form);

}  // namespace pelk_bridge::protocol
