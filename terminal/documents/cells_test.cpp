// Cell runs: grapheme cells, width hints, colours, attributes and the column
// limit.
#include <gtest/gtest.h>

#include "terminal/documents/cells.hpp"

namespace {

using pelk_bridge::cells::wire_runs;
using pelk_bridge::model::RenderRun;
using pelk_bridge::model::UnderlineStyle;

RenderRun run(std::string text, std::optional<std::string> fg = std::nullopt, std::optional<std::string> bg = std::nullopt,
              std::uint32_t attrs = 0) {
  RenderRun r;
  r.text = std::move(text);
  r.fg = std::move(fg);
  r.bg = std::move(bg);
  r.attrs = attrs;
  return r;
}

// Each output run as "text/hint".
std::vector<std::string> shape(const std::vector<pelk_proto::generated::Run>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.text() + "/" + std::to_string(r.width_hint()));
  return out;
}

TEST(CellRuns, ColoursAndStyling) {
  auto runs = wire_runs({run("abc", "#ff0000", "#000000")}, 80);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text(), "abc");
  EXPECT_EQ(runs[0].fg(), 0xFFFF0000u);
  EXPECT_EQ(runs[0].bg(), 0xFF000000u);
  EXPECT_EQ(runs[0].attrs(), 0u);
  EXPECT_EQ(runs[0].underline(), 0);
  EXPECT_EQ(runs[0].width_hint(), 0u);

  // Same styling merges; any difference splits.
  EXPECT_EQ(shape(wire_runs({run("ab"), run("cd")}, 80)), (std::vector<std::string>{"abcd/0"}));
  EXPECT_EQ(wire_runs({run("ab"), run("cd", "#010203")}, 80).size(), 2u);
  EXPECT_EQ(wire_runs({run("ab"), run("cd", std::nullopt, std::nullopt, 1)}, 80).size(), 2u);

  for (const char* bad : {"red", "#fff", "#12345g", "#1234567"})
    EXPECT_EQ(wire_runs({run("x", bad)}, 80)[0].fg(), 0u) << bad;
  EXPECT_EQ(wire_runs({run("x", "#+0a0b0")}, 80)[0].fg(), 0xFF00A0B0u);
  EXPECT_EQ(wire_runs({run("x", "#ABCDEF")}, 80)[0].fg(), 0xFFABCDEFu);

  RenderRun styled = run("x", std::nullopt, std::nullopt, 0x24);
  styled.underline = UnderlineStyle::Curly;
  auto s = wire_runs({styled}, 80);
  EXPECT_EQ(s[0].attrs(), 0xA4u);
  EXPECT_EQ(s[0].underline(), 3);
  EXPECT_EQ(wire_runs({run("x", std::nullopt, std::nullopt, 0x80)}, 80)[0].attrs(), 0u);
}

TEST(CellRuns, GraphemesAndWidths) {
  struct Case {
    std::vector<RenderRun> runs;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  const std::string han = "\xE6\xBC\xA2";  // U+6F22, wide
  const std::string e_acute = "e\xCC\x81";
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string zwsp = "\xE2\x80\x8B";
  const std::string heart_vs16 = "\xE2\x9D\xA4\xEF\xB8\x8F";  // emoji presentation: wide
  RenderRun hinted = run("ab");
  hinted.width_hint = 2;
  const std::vector<Case> cases = {
      {{run("a" + han + "b")}, 80, {"a/0", han + "/2", "b/0"}},
      {{run(han + han)}, 80, {han + han + "/2"}},
      {{run(e_acute)}, 80, {e_acute + "/1"}},
      {{run(family)}, 80, {family + "/3"}},
      {{run(heart_vs16 + "x")}, 80, {heart_vs16 + "/3", "x/0"}},
      {{run("ab" + han + "cd")}, 4, {"ab/0", han + "/2"}},
      {{run("ab" + han + "cd")}, 3, {"ab/0"}},
      {{hinted}, 80, {"ab/2"}},
      // A lone zero-width character is a one-column cell of its own.
      {{run(zwsp + "a")}, 80, {zwsp + "a/0"}},
      {{run(zwsp + "a")}, 1, {zwsp + "/0"}},
      {{run("x" + zwsp)}, 80, {"x" + zwsp + "/1"}},
      {{run("abc")}, 2, {"ab/0"}},
      {{run(""), run("a")}, 80, {"a/0"}},
      {{}, 80, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(shape(wire_runs(cases[i].runs, cases[i].limit)), cases[i].expected) << "case " << i;
}

TEST(CellRuns, ZeroWidthJoinsTheEarlierCellWithItsStyling) {
  const std::string combining = "\xCC\x81";
  auto runs = wire_runs({run("x", "#ff0000"), run(combining, "#00ff00")}, 80);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text(), "x" + combining);
  EXPECT_EQ(runs[0].fg(), 0xFFFF0000u);
  EXPECT_EQ(runs[0].width_hint(), 1u);
}

}  // namespace
