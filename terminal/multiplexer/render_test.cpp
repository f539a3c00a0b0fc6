// Rows of styled runs from captured lines, and the snapshot and patch documents.
#include <gtest/gtest.h>

#include "terminal/multiplexer/kitty_image.hpp"
#include "terminal/multiplexer/render.hpp"

using namespace pelk_tmux::render;
using nlohmann::json;

namespace {

Row line(std::string_view text, std::uint16_t width = 0) {
  Pen pen;
  return parse_line(text, width, pen);
}

std::string joined(const Row& row) {
  std::string s;
  for (const auto& r : row) s += r.text;
  return s;
}

}  // namespace

TEST(Render, SgrCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> fg;
    std::optional<std::uint8_t> palette;
    std::uint32_t attrs;
    std::uint8_t underline;
  } cases[] = {
      {"red", "\x1b[31mx", 0xcc6666, 1, 0, 0},
      {"bright", "\x1b[91mx", 0xd54e53, 9, 0, 0},
      {"256", "\x1b[38;5;196mx", 0xff0000, 196, 0, 0},
      {"rgb capped", "\x1b[38;2;300;0;0mx", 0xff0000, std::nullopt, 0, 0},
      {"rgb missing", "\x1b[38;2mx", 0x000000, std::nullopt, 0, 0},
      {"38;7 inverse", "\x1b[31m\x1b[38;7mx", std::nullopt, std::nullopt, kInverse, 0},
      {"empty field resets then bold", "\x1b[31m\x1b[;1mx", std::nullopt, std::nullopt, kBold, 0},
      {"plus alone resets", "\x1b[1m\x1b[+mx", std::nullopt, std::nullopt, 0, 0},
      {"curly", "\x1b[4:3mx", std::nullopt, std::nullopt, 0, 3},
      {"colon 9 single", "\x1b[4:9mx", std::nullopt, std::nullopt, 0, 1},
      {"colon empty none", "\x1b[4m\x1b[4:mx", std::nullopt, std::nullopt, 0, 0},
      {"58 consumes", "\x1b[58;5;9mx", std::nullopt, std::nullopt, 0, 0},
      {"colon rgb with space", "\x1b[38:2::10:20:30mx", 0x0a141e, std::nullopt, 0, 0},
      {"colon palette", "\x1b[38:5:2mx", 0xb5bd68, 2, 0, 0},
      {"cube", "\x1b[38;5;17mx", 0x00005f, 17, 0, 0},
      {"grey", "\x1b[38;5;232mx", 0x080808, 232, 0, 0},
      {"22 clears bold and dim", "\x1b[1;2;22;3mx", std::nullopt, std::nullopt, kItalic, 0},
  };
  for (const auto& c : cases) {
    Row row = line(c.text);
    ASSERT_EQ(row.size(), 1u) << c.name;
    EXPECT_EQ(row[0].text, "x") << c.name;
    EXPECT_EQ(row[0].fg, c.fg) << c.name;
    EXPECT_EQ(row[0].fg_palette, c.palette) << c.name;
    EXPECT_EQ(row[0].attrs, c.attrs) << c.name;
    EXPECT_EQ(row[0].underline, c.underline) << c.name;
  }
}

TEST(Render, LinesRunsAndPadding) {
  Row red = line("\x1b[31mred", 5);
  ASSERT_EQ(red.size(), 2u);
  EXPECT_EQ(run_json(red[0]), (json{{"text", "red"}, {"fg", "#cc6666"}, {"bg", nullptr}, {"attrs", 0}}));
  EXPECT_EQ(red[1].text, "  ");
  EXPECT_FALSE(red[1].fg);

  Row bold = line("\x1b[1mA\x1b[22;1mB");
  ASSERT_EQ(bold.size(), 1u);
  EXPECT_EQ(bold[0].text, "AB");

  EXPECT_EQ(joined(line("a\x1b[?25hb\x1b]0;title\x07c\x1b(Bd")), "abBd");  // ESC ( is skipped, B is drawn
  EXPECT_EQ(joined(line("ab\x1b[3")), "ab");  // an unfinished sequence is dropped
  EXPECT_EQ(joined(line("123456\tX", 7)), "123456 X");
  EXPECT_EQ(joined(line("123456\tX", 0)), "123456  X");
  EXPECT_EQ(joined(line("\x0elqk\x0fq")), "\u250c\u2500\u2510q");
  EXPECT_EQ(joined(line("a\x01\x7f\u0085b")), "ab");
  // Wide characters take two columns of the width.
  EXPECT_EQ(joined(line("\u4e2d", 4)), "\u4e2d  ");
  EXPECT_EQ(line("\u4e2d", 4).size(), 1u);
  // Lines wider than the width are not cut.
  EXPECT_EQ(joined(line("abcdef", 3)), "abcdef");

  auto rows = parse_rows("\x1b[32mgreen\nstill", 0, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0].fg, 0xb5bd68u);  // the pen carries over
  EXPECT_TRUE(rows[2].empty());
  EXPECT_EQ(joined(parse_rows("", 4, 2)[1]), "    ");
}

TEST(Render, SnapshotAndPatches) {
  Screen a;
  a.cols = 4;
  a.row_count = 2;
  a.rows = parse_rows("ab\ncd", 4, 2);
  a.cursor = {1, 0, true, "block"};
  json snap = a.snapshot("term_x_1");
  EXPECT_EQ(snap["kind"], "snapshot");
  EXPECT_EQ(snap["terminal_id"], "term_x_1");
  EXPECT_EQ(snap["render"]["size"], (json{{"cols", 4}, {"rows", 2}}));
  EXPECT_EQ(snap["render"]["cursor"],
            (json{{"x", 1}, {"y", 0}, {"style", "block"}, {"blink", true}, {"visible", true}, {"color", nullptr}}));
  EXPECT_EQ(snap["render"]["default_fg"], "#ffffff");
  EXPECT_EQ(snap["render"]["scrollback_rows"], 0);
  EXPECT_EQ(snap["render"]["rows"][1]["runs"][0]["text"], "cd  ");
  EXPECT_FALSE(snap["render"].contains("image_layer"));
  EXPECT_EQ(a.text(), "ab\ncd");

  EXPECT_FALSE(a.patch("t", a));

  Screen moved = a;
  moved.cursor.x = 2;
  auto p = moved.patch("t", a);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["render"]["rows"], json::array());
  EXPECT_FALSE((*p)["render"].contains("size"));

  Screen changed = a;
  changed.rows = parse_rows("ab\nhi", 4, 2);
  p = changed.patch("t", a);
  ASSERT_EQ((*p)["render"]["rows"].size(), 1u);
  EXPECT_EQ((*p)["render"]["rows"][0]["row"], 1);

  Screen bigger = a;
  bigger.cols = 5;
  bigger.rows = parse_rows("ab\ncd", 5, 2);
  p = bigger.patch("t", a);
  EXPECT_EQ((*p)["render"]["full_reset"], true);
  EXPECT_EQ((*p)["render"]["rows"].size(), 2u);
  EXPECT_FALSE((*p)["render"].contains("image_layer"));

  Screen withImage = a;
  withImage.layer.images.push_back({7, 2, 1, std::make_shared<const std::string>("AAAA")});
  withImage.layer.spans.push_back({7, 0, 0, 0, 0, 2});
  p = withImage.patch("t", a);
  EXPECT_EQ((*p)["render"]["image_layer"]["spans"].size(), 1u);
  EXPECT_TRUE(withImage.snapshot("t")["render"].contains("image_layer"));
  // Losing the last span sends the layer once, empty.
  p = a.patch("t", withImage);
  EXPECT_EQ((*p)["render"]["image_layer"]["spans"], json::array());
}
