/*
 * Turns kitty graphics control text and rendered pane text into the image layer sent with a
 * screen. apply_placement() keeps placements_ current: it handles deletes, parks a line whose
 * transfer is still open, and otherwise sizes the image in cells. A LayerBuilder covers the images
 * that text itself carries: scan() consumes text runs, blanks the placeholders it can resolve and
 * gathers spans. finish() then adds the direct placements of the wanted screen, clipped to its
 * edges. Both halves look images up in bitmaps_, and a bitmap with a virtual_placement is shown
 * through placeholders alone, never through placements_.
 */
#include "terminal/multiplexer/kitty_image.hpp"
#include "terminal/multiplexer/kitty_placement.hpp"

#include <algorithm>
#include <array>

#include <utf8proc.h>

namespace pelk_tmux::kitty {

namespace {

// The kitty row/column diacritics: combining characters of class 230
// without decompositions, in code point order; a character's number is its
// position here.
constexpr std::array<char32_t, 297> diacritics = {
    0x0305, 0x030D, 0x030E, 0x0310, 0x0312, 0x033D, 0x033E, 0x033F, 0x0346, 0x034A,
    0x034B, 0x034C, 0x0350, 0x0351, 0x0352, 0x0357, 0x035B, 0x0363, 0x0364, 0x0365,
    0x0366, 0x0367, 0x0368, 0x0369, 0x036A, 0x036B, 0x036C, 0x036D, 0x036E, 0x036F,
    0x0483, 0x0484, 0x0485, 0x0486, 0x0487, 0x0592, 0x0593, 0x0594, 0x0595, 0x0597,
    0x0598, 0x0599, 0x059C, 0x059D, 0x059E, 0x059F, 0x05A0, 0x05A1, 0x05A8, 0x05A9,
    0x05AB, 0x05AC, 0x05AF, 0x05C4, 0x0610, 0x0611, 0x0612, 0x0613, 0x0614, 0x0615,
    0x0616, 0x0617, 0x0657, 0x0658, 0x0659, 0x065A, 0x065B, 0x065D, 0x065E, 0x06D6,
    0x06D7, 0x06D8, 0x06D9, 0x06DA, 0x06DB, 0x06DC, 0x06DF, 0x06E0, 0x06E1, 0x06E2,
    0x06E4, 0x06E7, 0x06E8, 0x06EB, 0x06EC, 0x0730, 0x0732, 0x0733, 0x0735, 0x0736,
    0x073A, 0x073D, 0x073F, 0x0740, 0x0741, 0x0743, 0x0745, 0x0747, 0x0749, 0x074A,
    0x07EB, 0x07EC, 0x07ED, 0x07EE, 0x07EF, 0x07F0, 0x07F1, 0x07F3, 0x0816, 0x0817,
    0x0818, 0x0819, 0x081B, 0x081C, 0x081D, 0x081E, 0x081F, 0x0820, 0x0821, 0x0822,
    0x0823, 0x0825, 0x0826, 0x0827, 0x0829, 0x082A, 0x082B, 0x082C, 0x082D, 0x0951,
    0x0953, 0x0954, 0x0F82, 0x0F83, 0x0F86, 0x0F87, 0x135D, 0x135E, 0x135F, 0x17DD,
    0x193A, 0x1A17, 0x1A75, 0x1A76, 0x1A77, 0x1A78, 0x1A79, 0x1A7A, 0x1A7B, 0x1A7C,
    0x1B6B, 0x1B6D, 0x1B6E, 0x1B6F, 0x1B70, 0x1B71, 0x1B72, 0x1B73, 0x1CD0, 0x1CD1,
    0x1CD2, 0x1CDA, 0x1CDB, 0x1CE0, 0x1DC0, 0x1DC1, 0x1DC3, 0x1DC4, 0x1DC5, 0x1DC6,
    0x1DC7, 0x1DC8, 0x1DC9, 0x1DCB, 0x1DCC, 0x1DD1, 0x1DD2, 0x1DD3, 0x1DD4, 0x1DD5,
    0x1DD6, 0x1DD7, 0x1DD8, 0x1DD9, 0x1DDA, 0x1DDB, 0x1DDC, 0x1DDD, 0x1DDE, 0x1DDF,
    0x1DE0, 0x1DE1, 0x1DE2, 0x1DE3, 0x1DE4, 0x1DE5, 0x1DE6, 0x1DFE, 0x20D0, 0x20D1,
    0x20D4, 0x20D5, 0x20D6, 0x20D7, 0x20DB, 0x20DC, 0x20E1, 0x20E7, 0x20E9, 0x20F0,
    0x2CEF, 0x2CF0, 0x2CF1, 0x2DE0, 0x2DE1, 0x2DE2, 0x2DE3, 0x2DE4, 0x2DE5, 0x2DE6,
    0x2DE7, 0x2DE8, 0x2DE9, 0x2DEA, 0x2DEB, 0x2DEC, 0x2DED, 0x2DEE, 0x2DEF, 0x2DF0,
    0x2DF1, 0x2DF2, 0x2DF3, 0x2DF4, 0x2DF5, 0x2DF6, 0x2DF7, 0x2DF8, 0x2DF9, 0x2DFA,
    0x2DFB, 0x2DFC, 0x2DFD, 0x2DFE, 0x2DFF, 0xA66F, 0xA67C, 0xA67D, 0xA6F0, 0xA6F1,
    0xA8E0, 0xA8E1, 0xA8E2, 0xA8E3, 0xA8E4, 0xA8E5, 0xA8E6, 0xA8E7, 0xA8E8, 0xA8E9,
    0xA8EA, 0xA8EB, 0xA8EC, 0xA8ED, 0xA8EE, 0xA8EF, 0xA8F0, 0xA8F1, 0xAAB0, 0xAAB2,
    0xAAB3, 0xAAB7, 0xAAB8, 0xAABE, 0xAABF, 0xAAC1, 0xFE20, 0xFE21, 0xFE22, 0xFE23,
    0xFE24, 0xFE25, 0xFE26, 0x10A0F, 0x10A38, 0x1D185, 0x1D186, 0x1D187, 0x1D188, 0x1D189,
    0x1D1AA, 0x1D1AB, 0x1D1AC, 0x1D1AD, 0x1D242, 0x1D243, 0x1D244,
};

// Strict decimal parser for size keys. One leading '+' is accepted, so "+5" gives 5, while an
// absent value, an empty one, "-5", "5x" and 65536 all give nothing.
std::optional<uint16_t> read_u16(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps the 32-bit sum from wrapping: the largest value that
        // gets here is 65535 * 10 + 9 = 655359.
        if (value > UINT16_MAX)
            return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// An absent field equals nothing, so callers need no separate presence test.
bool is(std::optional<std::string_view> value, std::string_view want)
{
    return value && *value == want;
}

// Rounds up, so a partly covered cell counts as a whole one: 50 pixels in 20-pixel cells give (50
// + 19) / 20 = 3. b must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// Next code point of UTF-8 text; invalid bytes come out one by one as
// U+FFFD so that scanning always moves on.
char32_t next_char(std::string_view text, size_t& at, size_t& length)
{
    // The caller guarantees at < text.size(). at itself is not moved here; the caller adds length,
    // which is at least 1 on each path.
    auto c0 = static_cast<unsigned char>(text[at]);
    if (c0 < 0x80) {
        length = 1;
        return c0;
    }
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                              static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0 || c < 0) {
        length = 1;
        return 0xFFFD;
    }
    length = static_cast<size_t>(n);
    return static_cast<char32_t>(c);
}

// Screen columns taken by one code point. Printable ASCII skips the library lookup, and a negative
// library result counts as zero.
uint32_t char_width(char32_t c)
{
    if (c >= 0x20 && c < 0x7F)
        return 1;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return w < 0 ? 0 : static_cast<uint32_t>(w);
}

}  // namespace

std::optional<uint16_t> diacritic_number(char32_t c)
{
    // The binary search relies on the table staying in ascending order. For a character that is
    // missing it yields the next larger entry or the end, hence the equality test: 0x0300 lands on
    // 0x0305 and is rejected.
    auto it = std::lower_bound(diacritics.begin(), diacritics.end(), c);
    if (it == diacritics.end() || *it != c)
        return std::nullopt;
    return static_cast<uint16_t>(it - diacritics.begin());
}

char32_t diacritic(uint16_t number)
{
    // Numbers from 297 up have no entry and give 0, which is not a diacritic.
    return number < diacritics.size() ? diacritics[number] : 0;
}

nlohmann::json to_json_value(const Image& image)
{
    // A missing PNG is written as an empty string, so the key is present in either case.
    return {{"id", image.id},
            {"cols", image.cols},
            {"rows", image.rows},
            {"png_base64", image.png ? *image.png : std::string()}};
}

nlohmann::json to_json_value(const Span& span)
{
    return {{"image", span.image},         {"row", span.row},
            {"col", span.col},             {"image_row", span.image_row},
            {"image_col", span.image_col}, {"count", span.count}};
}

nlohmann::json to_json_value(const Layer& layer)
{
    // Starting from an explicit array makes an empty list serialize as [] where a default json
    // value would be null.
    auto images = nlohmann::json::array();
    for (const auto& image : layer.images)
        images.push_back(to_json_value(image));
    auto spans = nlohmann::json::array();
    for (const auto& span : layer.spans)
        spans.push_back(to_json_value(span));
    return {{"images", std::move(images)}, {"spans", std::move(spans)}};
}

// Applies one control line to placements_. The order of the checks matters: deletes come first
// because they need neither an id nor a stored bitmap, and the open transfer is tested before the
// bitmap lookup because the new image's size is not known until its data is complete. Lines that
// match no case change nothing.
void Images::apply_placement(const PlacementLine& line)
{
    Header header(line.keys);
    auto id = header.id();

    if (is(header.field("a"), "d")) {
        auto what = header.field("d");
        // A delete without a "d" key means the whole screen the line came from. Upper and lower
        // case act alike here: only placements go, while bitmaps_ is left as it is.
        if (!what || *what == "a" || *what == "A") {
            std::erase_if(placements_, [&](const Placement& p) { return p.alternate == line.alternate; });
            // A placement waiting for its transfer must go too, or it would appear after the
            // delete once the last chunk arrives.
            if (transfer_ && transfer_->pending_placement &&
                transfer_->pending_placement->alternate == line.alternate)
                transfer_->pending_placement.reset();
        } else if ((*what == "i" || *what == "I") && id) {
            // Deleting by id ignores line.alternate, so the image disappears from both screens.
            std::erase_if(placements_, [&](const Placement& p) { return p.image == *id; });
            if (transfer_ && transfer_->pending_placement && transfer_->id == *id)
                transfer_->pending_placement.reset();
        }
        return;
    }

    if (!id || is(header.field("U"), "1"))
        return;

    // Kept whole, with its position and cell size, for use when the transfer ends. A further line
    // for the same transfer overwrites the one that waits.
    if (is(header.field("a"), "T") && transfer_ && transfer_->id == *id && transfer_->display) {
        transfer_->pending_placement = line;
        return;
    }

    auto it = bitmaps_.find(*id);
    // The cell sizes are divisors below, so a zero must be turned away here.
    if (it == bitmaps_.end() || it->second.virtual_placement || line.cell_width == 0 || line.cell_height == 0)
        return;
    const Bitmap& bitmap = it->second;
    uint64_t W = bitmap.width, H = bitmap.height, w = line.cell_width, h = line.cell_height;
    auto c = read_u16(header.field("c"));
    auto r = read_u16(header.field("r"));
    // Zero counts as not given, which also sends unparsable and zero values down the same path.
    if (c && *c == 0)
        c.reset();
    if (r && *r == 0)
        r.reset();
    uint64_t cols, rows;
    if (c && r) {
        cols = *c;
        rows = *r;
    } else if (r) {
        // Only the height is given, so the width follows the aspect ratio. A 100x50 image in 10x20
        // cells with r=2 is 40 pixels high, hence 80 wide: 100 * 20 * 2 / (10 * 50) = 8 columns.
        // Multiplying before dividing rounds just once.
        rows = *r;
        cols = ceil_div(W * h * rows, w * H);
    } else if (c) {
        // The mirror case: the same image with c=6 is 60 pixels wide and 30 high, and 50 * 6 * 10
        // / (20 * 100) = 1.5 rounds up to 2 rows.
        cols = *c;
        rows = ceil_div(H * cols * w, h * W);
    } else {
        cols = ceil_div(W, w);
        rows = ceil_div(H, h);
    }
    // This has to precede the erase below, so that an oversized request leaves the earlier
    // placement standing.
    if (cols > UINT16_MAX || rows > UINT16_MAX)
        return;

    // An image has one placement per screen here; a new one replaces it and moves to the end of
    // the list.
    std::erase_if(placements_,
                  [&](const Placement& p) { return p.image == *id && p.alternate == line.alternate; });
    placements_.push_back(Placement{*id, line.x, line.y, static_cast<uint16_t>(cols),
                                    static_cast<uint16_t>(rows), line.alternate});
}

// Adds in 32 bits and stops at 65535, so a very long row cannot wrap column_ back to the left
// edge.
void Images::LayerBuilder::advance(uint32_t width)
{
    uint32_t next = column_ + width;
    column_ = static_cast<uint16_t>(std::min<uint32_t>(next, UINT16_MAX));
}

// Scans one run of text from the current column_ of row_; name is the image id that the run's
// foreground stands for, if it has one. Returns nothing when the text holds no placeholder and can
// be kept, otherwise the text to use instead, which equals the input if no placeholder could be
// resolved. Runs of a row must come in left-to-right order, since column_ carries over from one
// call to the next.
std::optional<std::string> Images::LayerBuilder::scan(std::string_view text, std::optional<uint32_t> name)
{
    static constexpr std::string_view placeholder = "\xF4\x8E\xBB\xAE";  // U+10EEEE
    if (text.find(placeholder) == std::string_view::npos) {
        size_t at = 0, length = 0;
        // Even a run without placeholders has to be measured, or spans later in the row would
        // start too far left.
        while (at < text.size()) {
            advance(char_width(next_char(text, at, length)));
            at += length;
        }
        return std::nullopt;
    }

    std::string out;
    out.reserve(text.size());
    size_t at = 0, length = 0;
    while (at < text.size()) {
        size_t start = at;
        char32_t c = next_char(text, at, length);
        at += length;
        if (c != placeholder_char) {
            // Copies the source bytes and not the decoded character, so invalid UTF-8 passes
            // through unchanged.
            out.append(text.substr(start, length));
            advance(char_width(c));
            continue;
        }
        // The placeholder's diacritics: the zero-width characters after it.
        std::vector<char32_t> marks;
        while (at < text.size()) {
            size_t mark_length = 0;
            char32_t m = next_char(text, at, mark_length);
            // The explicit comparison ends the marks at the next placeholder whatever width the
            // library reports for it.
            if (char_width(m) != 0 || m == placeholder_char)
                break;
            marks.push_back(m);
            at += mark_length;
        }

        bool valid = false;
        uint32_t id = 0;
        uint16_t image_row = 0, image_col = 0;
        // The first mark is the image row, the second the image column, the optional third the
        // id's top byte. Further marks are ignored, and so is a third one that is not in the
        // table.
        if (name && marks.size() >= 2) {
            auto row = diacritic_number(marks[0]);
            auto col = diacritic_number(marks[1]);
            // Summed in 64 bits because table numbers go up to 296: 256 << 24 is already 2^32,
            // which the range check below must see unwrapped.
            uint64_t full = *name;
            if (marks.size() >= 3) {
                if (auto high = diacritic_number(marks[2]))
                    full += static_cast<uint64_t>(*high) << 24;
            }
            if (row && col && full <= UINT32_MAX) {
                id = static_cast<uint32_t>(full);
                auto it = images_.bitmaps_.find(id);
                if (it != images_.bitmaps_.end() && it->second.virtual_placement &&
                    *row < it->second.virtual_placement->rows && *col < it->second.virtual_placement->cols) {
                    valid = true;
                    image_row = *row;
                    image_col = *col;
                }
            }
        }

        if (valid) {
            // The placeholder and its marks become one space, which keeps the text after it in the
            // same column.
            out.push_back(' ');
            in_view_.insert(id);
            Span* last = spans_.empty() ? nullptr : &spans_.back();
            // Extends the last span only if this cell continues it both on screen and within the
            // image. With a span at col 2, image_col 0, count 1, the next cell must be at column 3
            // and show image column 1.
            if (last && last->image == id && last->row == row_ && last->image_row == image_row &&
                static_cast<uint32_t>(last->col) + last->count == column_ &&
                static_cast<uint32_t>(last->image_col) + last->count == image_col && last->count < UINT16_MAX) {
                ++last->count;
            } else {
                spans_.push_back(Span{id, row_, column_, image_row, image_col, 1});
            }
        } else {
            out.append(text.substr(start, at - start));
        }
        // A placeholder takes one column whether or not it was resolved.
        advance(1);
    }
    return out;
}

// Builds the layer from what scan() gathered plus the placements of the chosen screen. It moves
// spans_ out, so it is meant to be the builder's last call.
Layer Images::LayerBuilder::finish(size_t row_count, uint16_t columns, ScreenMode mode)
{
    Layer layer;
    for (uint32_t id : in_view_) {
        // at() and the virtual_placement access rely on scan() having checked both, so bitmaps_
        // must not change between the two calls.
        const Bitmap& bitmap = images_.bitmaps_.at(id);
        layer.images.push_back(
            Image{id, bitmap.virtual_placement->cols, bitmap.virtual_placement->rows, bitmap.png_base64});
    }
    layer.spans = std::move(spans_);
    // Placeholder spans belong to the text and are kept in this mode; only direct placements are
    // left out.
    if (mode == ScreenMode::None)
        return layer;
    bool alternate = mode == ScreenMode::Alternate;
    for (const Placement& p : images_.placements_) {
        if (p.alternate != alternate)
            continue;
        auto it = images_.bitmaps_.find(p.image);
        if (it == images_.bitmaps_.end() || it->second.virtual_placement)
            continue;
        // Signed arithmetic lets a placement beyond the edge go negative and be raised to 0: x =
        // 90 on 80 columns leaves no free columns, and the placement is skipped.
        int64_t free_cols = std::max<int64_t>(static_cast<int64_t>(columns) - p.x, 0);
        int64_t free_rows = std::max<int64_t>(static_cast<int64_t>(row_count) - p.y, 0);
        auto cols = static_cast<uint16_t>(std::min<int64_t>(p.cols, free_cols));
        auto rows = static_cast<uint16_t>(std::min<int64_t>(p.rows, free_rows));
        if (cols == 0 || rows == 0)
            continue;
        // The image keeps its unclipped size, since span coordinates count in those cells; the
        // spans alone carry the clipping.
        layer.images.push_back(Image{p.image, p.cols, p.rows, it->second.png_base64});
        for (uint16_t i = 0; i < rows; ++i)
            layer.spans.push_back(Span{p.image, static_cast<uint16_t>(p.y + i), p.x, i, 0, cols});
    }
    return layer;
}

}  // namespace pelk_tmux::kitty
