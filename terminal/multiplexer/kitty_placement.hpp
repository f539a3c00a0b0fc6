// Where kitty images appear on a pane's screen: placements reported by
// ombrel-tmux in "%ombrel-kitty" lines, Unicode placeholders (U+10EEEE) in
// the rendered rows, and the image layer that render documents carry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelk_tmux::kitty {

// One "%ombrel-kitty" line as the control client reads it.
struct PlacementLine {
    uint32_t pane = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t cell_width = 0;
    uint16_t cell_height = 0;
    bool alternate = false;
    std::string keys;  // the command's control text

    bool operator==(const PlacementLine&) const = default;

    // Copies any record with the same members (the control client's own).
    template <class Line>
    static PlacementLine from(const Line& line)
    {
        return PlacementLine{line.pane,        line.x,         line.y, line.cell_width,
                             line.cell_height, line.alternate, std::string(line.keys)};
    }
};

// An image shown at a cell of the main or the alternate screen.
struct Placement {
    uint32_t image = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool alternate = false;

    bool operator==(const Placement&) const = default;
};

struct Image {
    uint32_t id = 0;
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::shared_ptr<const std::string> png;  // Base64 text of a PNG file

    bool operator==(const Image& other) const
    {
        return id == other.id && cols == other.cols && rows == other.rows &&
               (png == other.png || (png && other.png && *png == *other.png));
    }
};

// count screen cells of row, from col on, show cells image_col ... of row
// image_row of the image (in the cell units of its placement).
struct Span {
    uint32_t image = 0;
    uint16_t row = 0;
    uint16_t col = 0;
    uint16_t image_row = 0;
    uint16_t image_col = 0;
    uint16_t count = 0;

    bool operator==(const Span&) const = default;
};

struct Layer {
    std::vector<Image> images;
    std::vector<Span> spans;

    bool operator==(const Layer&) const = default;
};

// Which placements a rendered screen shows: those of the main screen, of the
// alternate screen, or none (while the viewer is scrolled back).
enum class ScreenMode { Main, Alternate, None };

nlohmann::json to_json_value(const Layer& layer);
nlohmann::json to_json_value(const Image& image);
nlohmann::json to_json_value(const Span& span);

// Position of a combining character in the kitty row/column diacritics
// table, or nothing when it is not in the table.
std::optional<uint16_t> diacritic_number(char32_t c);

// The code point of the table entry with that number (for tests and tools).
char32_t diacritic(uint16_t number);

inline constexpr char32_t placeholder_char = 0x10EEEE;

}  // namespace pelk_tmux::kitty
