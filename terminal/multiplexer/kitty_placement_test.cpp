/*
 * Tests the placement and layer code through the public calls of Images, using real PNG data built
 * in memory. Most cases store a bitmap with store_png(), feed control lines made by line(), and
 * then compare placements() or the layer returned by visible(). The size expectations rest on the
 * fixed cell of 10x20 pixels that line() fills in. The placeholder test builds its text with
 * cell() and also checks how visible() rewrites the rows it is given.
 */
#include "terminal/multiplexer/kitty_image.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace pelk_tmux::kitty;

namespace {

// A bare text run for visible(), with the foreground given either as a colour value or as a
// palette index; the tests use both to name an image id.
struct TestRun {
    std::string text;
    std::optional<uint32_t> fg;
    std::optional<uint8_t> fg_palette;
};
using TestRows = std::vector<std::vector<TestRun>>;

// Encodes one code point by its size class. U+0305, for example, becomes CC 85: 0xC0 | 0x0C, then
// 0x80 | 0x05. The shifts bind tighter than the bitwise or, so the lead byte needs no parentheses.
std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// One placeholder cell with its row mark first and its column mark second, the order scan() reads
// them in. Both numbers must be below 297, because diacritic() returns 0 beyond the table.
std::string cell(uint16_t row, uint16_t col)
{
    return utf8(placeholder_char) + utf8(diacritic(row)) + utf8(diacritic(col));
}

// Sends the image in a single chunk, so it is stored when the call returns. Only the transfer is
// sent, not a placement line, so placements() is not filled by it. extra is appended to the keys
// and must begin with a comma.
void store_png(Images& images, uint32_t id, uint32_t width, uint32_t height, const std::string& extra = "")
{
    // Three bytes per pixel, matching the channel count passed to encode_png().
    std::string pixels(static_cast<size_t>(width) * height * 3, '\x20');
    images.apply("a=T,f=100,i=" + std::to_string(id) + extra + ";" +
                 encode_base64(*encode_png(pixels, width, height, 3)));
}

PlacementLine line(const std::string& keys, uint16_t x = 0, uint16_t y = 0, bool alternate = false)
{
    return PlacementLine{1, x, y, 10, 20, alternate, keys};
}

}  // namespace

// Checks the first and last entries in both directions. 0x0300 and 'a' lie below the first entry,
// so the search finds 0x0305 for them and must still report no match.
TEST(KittyDiacritics, Table)
{
    EXPECT_EQ(diacritic(0), 0x0305u);
    EXPECT_EQ(diacritic(296), 0x1D244u);
    EXPECT_EQ(diacritic_number(0x030D), 1);
    EXPECT_EQ(diacritic_number(0x1D244), 296);
    EXPECT_FALSE(diacritic_number(0x0300));
    EXPECT_FALSE(diacritic_number('a'));
}

TEST(KittyPlacements, SizeFromCellsAndKeys)
{
    struct Case {
        std::string keys;
        uint16_t cols, rows;
    } cases[] = {
        {"a=p,i=1", 10, 3},            // ceil(100/10), ceil(50/20)
        {"a=p,i=1,r=5", 20, 5},        // ceil(100*20*5 / (10*50))
        {"a=p,i=1,c=4", 4, 1},         // ceil(50*4*10 / (20*100))
        {"a=p,i=1,c=7,r=2", 7, 2},
        {"a=p,i=1,c=0,r=abc", 10, 3},  // unreadable counts as not given
    };
    for (const auto& c : cases) {
        // A fresh store per case keeps one placement from replacing another unnoticed.
        Images images;
        store_png(images, 1, 100, 50);
        images.apply_placement(line(c.keys, 3, 4));
        ASSERT_EQ(images.placements().size(), 1u) << c.keys;
        EXPECT_EQ(images.placements()[0], (Placement{1, 3, 4, c.cols, c.rows, false})) << c.keys;
    }

    Images images;
    store_png(images, 1, 100, 50);
    // 65535 columns is the largest size accepted. The next line would need 100 * 20 * 65535 / (10
    // * 50) = 262140 columns, and the unchanged cols value shows that a refused line does not
    // remove the placement already there.
    images.apply_placement(line("a=p,i=1,c=65535,r=1"));
    images.apply_placement(line("a=p,i=1,r=65535"));  // too many columns: ignored
    ASSERT_EQ(images.placements().size(), 1u);
    EXPECT_EQ(images.placements()[0].cols, 65535);
    images.apply_placement(line("a=p,i=2"));       // not stored
    images.apply_placement(line("a=p"));           // no id
    images.apply_placement(line("a=p,i=1,U=1"));   // placeholder images are not placed
    images.apply_placement(PlacementLine{1, 0, 0, 0, 20, false, "a=p,i=1,c=2"});  // no cell size
    // The count still being 1 covers the four ignored lines above together.
    EXPECT_EQ(images.placements().size(), 1u);
}

TEST(KittyPlacements, ReplaceDeleteAndScreens)
{
    Images images;
    store_png(images, 1, 100, 50);
    store_png(images, 2, 100, 50);
    images.apply_placement(line("a=p,i=1", 0, 0));
    images.apply_placement(line("a=p,i=1", 5, 5));        // replaces the first
    images.apply_placement(line("a=p,i=1", 1, 1, true));  // the other screen keeps its own
    images.apply_placement(line("a=p,i=2", 2, 2, true));
    // Four lines leave three placements: one on the main screen and two on the alternate one.
    ASSERT_EQ(images.placements().size(), 3u);
    EXPECT_EQ(images.placements()[0].x, 5);

    images.apply_placement(line("a=d", 0, 0, true));  // what leaving the alternate screen sends
    ASSERT_EQ(images.placements().size(), 1u);
    EXPECT_FALSE(images.placements()[0].alternate);

    images.apply_placement(line("a=p,i=2", 2, 2, true));
    // Sent for the main screen with an upper-case I: image 1 goes, and image 2 on the alternate
    // screen stays because its id differs.
    images.apply_placement(line("a=d,d=I,i=1"));
    ASSERT_EQ(images.placements().size(), 1u);
    EXPECT_EQ(images.placements()[0].image, 2u);
    // An unknown delete kind must leave the list alone and not fall back to deleting the screen.
    images.apply_placement(line("a=d,d=x"));
    EXPECT_EQ(images.placements().size(), 1u);
}

// Covers a placement line that arrives while its image is still being transferred, first completed
// and then cancelled by a delete.
TEST(KittyPlacements, PlacementWaitsForItsTransfer)
{
    Images images;
    std::string pixels(100 * 50 * 3, '\x20');
    std::string text = encode_base64(*encode_png(pixels, 100, 50, 3));
    // m=1 keeps the transfer open. Eight characters are two whole Base64 groups, so the text is
    // split on a group boundary.
    images.apply("a=T,f=100,i=9,m=1;" + text.substr(0, 8));
    // The control client sees the line before the last chunk.
    images.apply_placement(line("a=T,f=100,i=9,m=1", 2, 3));
    EXPECT_TRUE(images.placements().empty());
    ASSERT_TRUE(images.transfer()->pending_placement);
    // The last chunk names no id; it continues the open transfer, and its arrival turns the
    // waiting line into a placement.
    images.apply("m=0;" + text.substr(8));
    ASSERT_EQ(images.placements().size(), 1u);
    // The size can only come from the finished bitmap: 100 / 10 = 10 columns and 50 / 20 rounded
    // up = 3 rows.
    EXPECT_EQ(images.placements()[0], (Placement{9, 2, 3, 10, 3, false}));

    // A delete of that screen drops a waiting placement too.
    images.apply("a=T,f=100,i=10,m=1;" + text.substr(0, 8));
    images.apply_placement(line("a=T,f=100,i=10,m=1", 2, 3));
    images.apply_placement(line("a=d"));
    images.apply("m=0;" + text.substr(8));
    // The delete cancels the display but not the transfer, so the bitmap is stored all the same.
    // The empty list also shows that image 9 was removed by it.
    EXPECT_EQ(images.bitmaps().count(10), 1u);
    EXPECT_TRUE(images.placements().empty());
}

// On an 80x24 screen a 10x3 image at column 75, row 22 has room for 80 - 75 = 5 columns and 24 -
// 22 = 2 rows.
TEST(KittyLayer, PlacementsAreClippedAndFollowTheScreen)
{
    Images images;
    store_png(images, 1, 100, 60);  // 10 x 3 cells
    images.apply_placement(line("a=p,i=1", 75, 22));
    store_png(images, 2, 10, 20);
    images.apply_placement(line("a=p,i=2", 0, 0, true));
    // The rows hold no text, so the spans found below come from placements alone.
    TestRows rows(24);

    Layer layer = images.visible(rows, 24, 80, ScreenMode::Main);
    ASSERT_EQ(layer.images.size(), 1u);
    // The image entry keeps its size of 10 by 3; clipping shows up in the spans only.
    EXPECT_EQ(layer.images[0].cols, 10);
    EXPECT_EQ(layer.images[0].rows, 3);
    ASSERT_EQ(layer.spans.size(), 2u);
    EXPECT_EQ(layer.spans[0], (Span{1, 22, 75, 0, 0, 5}));
    EXPECT_EQ(layer.spans[1], (Span{1, 23, 75, 1, 0, 5}));

    layer = images.visible(rows, 24, 80, ScreenMode::Alternate);
    ASSERT_EQ(layer.spans.size(), 1u);
    EXPECT_EQ(layer.spans[0].image, 2u);
    EXPECT_TRUE(images.visible(rows, 24, 80, ScreenMode::None).spans.empty());

    auto json = to_json_value(layer);
    // The json library sorts object keys, so the prefix is predictable; 30 characters end just
    // before the PNG data.
    EXPECT_EQ(json.dump().substr(0, 30), R"({"images":[{"cols":1,"id":2,"p)");
    EXPECT_EQ(json["spans"][0].dump(), R"({"col":0,"count":1,"image":2,"image_col":0,"image_row":0,"row":0})");
}

// Follows placeholders from text to spans. Both images have a virtual size of 4 columns by 2 rows,
// which sets the limit for valid marks, and ScreenMode::None shows that placeholders do not depend
// on the screen mode.
TEST(KittyLayer, Placeholders)
{
    Images images;
    store_png(images, 0x123456, 40, 40, ",U=1,c=4,r=2");
    store_png(images, 5, 40, 40, ",U=1,c=4,r=2");

    TestRows rows(3);
    // Row 0: "ab", then four placeholders with image columns 0..3.
    rows[0].push_back({"ab", std::nullopt, std::nullopt});
    // The run starts at column 2, after "ab", so four joined cells must give one span with col 2
    // and count 4.
    rows[0].push_back({cell(1, 0) + cell(1, 1) + cell(1, 2) + cell(1, 3), 0x123456, std::nullopt});
    // Row 1: a gap in the image columns splits the span; the palette names image 5;
    // a cell outside the virtual size stays text.
    rows[1].push_back({cell(0, 0) + cell(0, 2) + "x" + cell(0, 9), std::nullopt, 5});
    // Row 2: default foreground, one diacritic only, and the id's high byte.
    rows[2].push_back({cell(0, 0), std::nullopt, std::nullopt});
    rows[2].push_back({utf8(placeholder_char) + utf8(diacritic(0)), 5, std::nullopt});
    rows[2].push_back({cell(0, 0) + utf8(diacritic(1)), 5, std::nullopt});  // id 5 + 1<<24: not stored

    Layer layer = images.visible(rows, 3, 80, ScreenMode::None);
    ASSERT_EQ(layer.images.size(), 2u);
    // Images come out in id order, not in the order they appear on screen.
    EXPECT_EQ(layer.images[0].id, 5u);
    EXPECT_EQ(layer.images[1].id, 0x123456u);
    EXPECT_EQ(layer.images[1].cols, 4);
    EXPECT_EQ(layer.images[1].rows, 2);

    ASSERT_EQ(layer.spans.size(), 3u);
    EXPECT_EQ(layer.spans[0], (Span{0x123456, 0, 2, 1, 0, 4}));
    // The two cells are neighbours on screen, but image column 2 does not follow 0, so each has a
    // span of its own.
    EXPECT_EQ(layer.spans[1], (Span{5, 1, 0, 0, 0, 1}));
    EXPECT_EQ(layer.spans[2], (Span{5, 1, 1, 0, 2, 1}));

    EXPECT_EQ(rows[0][1].text, "    ");
    // Two resolved cells turn into two spaces; image column 9 is not below 4, so the last cell
    // keeps its bytes.
    EXPECT_EQ(rows[1][0].text, "  x" + cell(0, 9));
    // Without a foreground there is no image id, and with a single mark there is no column, so
    // both texts must come back unchanged.
    EXPECT_EQ(rows[2][0].text, cell(0, 0));
    EXPECT_EQ(rows[2][1].text, utf8(placeholder_char) + utf8(diacritic(0)));
}
