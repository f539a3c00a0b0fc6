#include <gtest/gtest.h>

#include "terminal/multiplexer/ids.hpp"
#include "terminal/multiplexer/layout.hpp"
#include "terminal/multiplexer/model.hpp"
#include "terminal/multiplexer/utf8.hpp"

using namespace pelk_tmux;
using nlohmann::json;

TEST(Ids, MakeAndRead) {
  EXPECT_EQ(ids::pane("6553f100", 12), "pane_6553f100_12");
  EXPECT_EQ(ids::terminal("6553f100", 12), "term_6553f100_12");
  EXPECT_EQ(ids::workspace("6553f100", 0), "ws_6553f100_0");
  EXPECT_EQ(ids::number(ids::Kind::pane, "6553f100", "pane_6553f100_12"), 12u);
  for (const char* bad : {"pane_6553f101_12", "pane_6553f100_", "pane_6553f100_x", "term_6553f100_12",
                          "pane_6553f100_4294967296", "pane_6553f10012"}) {
    EXPECT_FALSE(ids::number(ids::Kind::pane, "6553f100", bad)) << bad;
  }
}

TEST(Layout, ParsesClassicForm) {
  auto one = layout::parse("b25d,80x24,0,0,0");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, layout::Node::make_leaf(0, 80, 24));
  auto doc = layout::document("s", 1, *one, 0, false);
  EXPECT_EQ(doc["root"], json::parse(R"({"kind":"leaf","pane_id":"pane_s_0","tab_ids":["tab_s_0"],"active_tab_id":"tab_s_0"})"));
  EXPECT_TRUE(doc["zoomed_pane_id"].is_null());
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["screen_id"], "screen_s_1");

  auto two = layout::parse(" b25d,80x24,0,0{40x24,0,0,1,39x24,41,0,2}\n");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->horizontal);
  auto root = layout::document("s", 1, *two, 2, false)["root"];
  EXPECT_EQ(root["split_id"], "split_s_1_r");
  EXPECT_EQ(root["direction"], "horizontal");
  EXPECT_DOUBLE_EQ(root["ratio"].get<double>(), 40.0 / 79.0);

  auto nested = layout::parse("abcd,80x24,0,0[80x12,0,0{40x12,0,0,1,39x12,41,0,2},80x11,0,13,3]");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->collect(), (std::vector<std::uint32_t>{1, 2, 3}));

  for (const char* bad : {"b25,80x24,0,0,0", "b25g,80x24,0,0,0", "b25d,80x24,0,0{40x24,0,0,1]",
                          "b25d,80x24,0,0", "b25d,80x24,0,0,0x", "b25d,4294967296x24,0,0,0", "b25d,80x24,0,0{}",
                          "", "b25d,80x24,0,0{40x24,0,0,1,}"}) {
    EXPECT_FALSE(layout::parse(bad)) << bad;
  }
}

TEST(Layout, BytesThatAreNotUtf8AreNoWhiteSpace) {
  // A lone continuation byte once read as a vertical tab, and the trimming
  // stepped past the end of the text.
  for (const char* bad : {"\x8b", "\x85", "\xc2", "\xe2\x80", "b25d,80x24,0,0,0\x8b", "\x8b" "b25d,80x24,0,0,0"}) {
    EXPECT_FALSE(layout::parse(bad)) << bad;
  }
  EXPECT_EQ(text::trim_unicode(" \x8b\t"), "\x8b");
  EXPECT_EQ(text::trim_unicode("\xe2\x80 x \xe2\x80"), "\xe2\x80 x \xe2\x80");
  EXPECT_EQ(text::trim_unicode("\xc2\xa0\xe2\x80\x80x\xe3\x80\x80\n"), "x");
  EXPECT_TRUE(layout::parse("\xc2\xa0" "b25d,80x24,0,0,0\xe2\x80\xa8"));
}

TEST(Layout, ThreePartSplitBecomesAChain) {
  auto root = layout::parse("0000,81x24,0,0{40x24,0,0,1,19x24,41,0,2,20x24,61,0,3}");
  ASSERT_TRUE(root);
  auto doc = layout::document("s", 4, *root, 1, false)["root"];
  EXPECT_DOUBLE_EQ(doc["ratio"].get<double>(), 40.0 / 79.0);
  EXPECT_EQ(doc["first"]["pane_id"], "pane_s_1");
  EXPECT_EQ(doc["second"]["split_id"], "split_s_4_rb");
  EXPECT_DOUBLE_EQ(doc["second"]["ratio"].get<double>(), 19.0 / 39.0);
  EXPECT_EQ(doc["second"]["first"]["pane_id"], "pane_s_2");
  EXPECT_EQ(doc["second"]["second"]["pane_id"], "pane_s_3");

  auto found = layout::find_split("s", 4, *root, "split_s_4_rb");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->panes, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(found->horizontal);
  EXPECT_EQ(found->total, 19u + 20u + 1u);
  auto top = layout::find_split("s", 4, *root, "split_s_4_r");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->total, 40u + 19u + 20u + 2u);
  EXPECT_FALSE(layout::find_split("s", 4, *root, "split_s_4_ra"));
  EXPECT_FALSE(layout::find_split("s", 5, *root, "split_s_4_r"));

  // Zoomed: a leaf of the active pane and no split ids.
  auto zoomed = layout::document("s", 4, *root, 3, true);
  EXPECT_EQ(zoomed["root"]["pane_id"], "pane_s_3");
  EXPECT_EQ(zoomed["zoomed_pane_id"], zoomed["active_pane_id"]);
}

TEST(Layout, RatioFloorAndClamp) {
  auto zero = layout::Node::make_split({layout::Node::make_leaf(1, 0, 5), layout::Node::make_leaf(2, 0, 5)}, 1, 5, true);
  EXPECT_DOUBLE_EQ(layout::document("s", 0, zero, 1, false)["root"]["ratio"].get<double>(), 0.5);
  auto thin = layout::Node::make_split({layout::Node::make_leaf(1, 1, 5), layout::Node::make_leaf(2, 500, 5)}, 502, 5, true);
  EXPECT_DOUBLE_EQ(layout::document("s", 0, thin, 1, false)["root"]["ratio"].get<double>(), 0.01);
}

TEST(Layout, JsonForm) {
  auto n = layout::parse(R"({"L":{"w":80,"h":24,"t":"h","c":[{"w":40,"h":24,"t":"p","I":"%1"},{"w":39,"h":24,"t":"v","c":[{"w":39,"h":12,"t":"p","I":"%2"},{"w":39,"h":11,"t":"p","I":"%3"}]}]}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->collect(), (std::vector<std::uint32_t>{1, 2, 3}));
  // One readable child replaces the split.
  auto single = layout::parse(R"({"L":{"w":80,"h":24,"t":"h","c":[{"w":40,"h":24,"t":"p","I":"%1"},{"w":-1,"h":24,"t":"p","I":"%2"}]}})");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, layout::Node::make_leaf(1, 40, 24));
  EXPECT_FALSE(layout::parse(R"({"L":{"w":80,"h":24,"t":"x"}})"));
  EXPECT_FALSE(layout::parse(R"({"X":1})"));
  EXPECT_FALSE(layout::parse(R"({"L":{"w":80,"h":24,"t":"p","I":"7"}})"));
}

namespace {
std::string row(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += '\x1f';
    out += f;
  }
  return out;
}
std::string pane_line(std::string s, std::string w, std::string p, std::string active = "1", std::string width = "80",
                      std::string height = "24", std::string pid = "42") {
  return row({s, w, p, active, "0", width, height, "/home", "title", "host", "sh", pid, "", ""});
}
}  // namespace

TEST(Model, ParsesRows) {
  std::vector<std::string> sessions = {
      row({"$1", "main", "100", "", "1700000000"}),
      row({"$2", "other", "50", "Work", "1800000000"}),
      row({"$3", "four", "1", ""}),                  // 4 pieces
      row({"3", "nomarker", "1", "", "1"}),          // no marker
      row({"$", "marker", "1", "", "1"}),            // marker alone
      row({"$+", "plus", "1", "", "1"}),             // lone plus
      row({"$+4", "plussed", "1", "", "1", "x"}),    // 6 pieces
  };
  std::vector<std::string> windows = {
      row({"$1", "@1", "0", "1", "0", "b25d,80x24,0,0,0", "on", "sh", "80", "24"}),
      row({"$2", "@1", "0", "1", "0", "b25d,80x24,0,0,0", "on", "sh", "80", "24"}),  // linked twice
      row({"$2", "@2", "3", "", "", "garbage", "off", "w", "abc", "70000"}),
  };
  std::vector<std::string> panes = {pane_line("$1", "@1", "%0"), pane_line("$1", "@1", "%0"),
                                    pane_line("$2", "@2", "%1", "0", "abc", "70000", "")};
  auto m = model::Model::parse(sessions, windows, panes);
  EXPECT_EQ(m.id_scope, "6553f100");
  ASSERT_EQ(m.sessions.size(), 2u);
  EXPECT_EQ(m.sessions[1].workspace_name, "Work");
  EXPECT_FALSE(m.sessions[0].workspace_name);
  ASSERT_EQ(m.windows.size(), 2u);
  EXPECT_EQ(m.windows[0].session, 1u);
  EXPECT_TRUE(m.windows[0].automatic_rename);
  EXPECT_FALSE(m.windows[1].layout);
  EXPECT_EQ(m.windows[1].width, 80);
  EXPECT_EQ(m.windows[1].height, 24);
  ASSERT_EQ(m.panes.size(), 2u);
  EXPECT_EQ(m.panes[1].width, 80);
  EXPECT_EQ(m.panes[1].height, 24);
  EXPECT_EQ(m.panes[1].process_id, 0u);
  EXPECT_EQ(m.panes[0].process_id, 42u);

  EXPECT_TRUE(model::Model::parse({}, {}, {}).id_scope.empty());
  auto plus = model::Model::parse({row({"$+3", "p", "1", "", "1"})}, {}, {});
  ASSERT_EQ(plus.sessions.size(), 1u);
  EXPECT_EQ(plus.sessions[0].id, 3u);
}

TEST(Model, FlagsAndLookups) {
  std::vector<std::string> windows;
  int id = 0;
  for (const char* f : {"on", "1", "true", "yes", "0"}) {
    windows.push_back(row({"$1", "@" + std::to_string(id), std::to_string(id), f, "0", "", "0", "w", "80", "24"}));
    ++id;
  }
  auto m = model::Model::parse({}, windows, {});
  std::vector<bool> active;
  for (const auto& w : m.windows) active.push_back(w.active);
  EXPECT_EQ(active, (std::vector<bool>{true, true, false, false, false}));

  auto lookups = model::Model::parse(
      {row({"$1", "a", "30", "", "1"}), row({"$2", "b", "10", "", "1"}), row({"$3", "c", "20", "", "1"})},
      {row({"$1", "@1", "3", "0", "0", "", "0", "w", "80", "24"}), row({"$1", "@2", "1", "0", "0", "", "0", "w", "80", "24"}),
       row({"$1", "@3", "2", "0", "0", "", "0", "w", "80", "24"})},
      {pane_line("$1", "@1", "%5", "0"), pane_line("$1", "@1", "%6", "0")});
  EXPECT_EQ(lookups.active_window(1)->id, 2u);
  EXPECT_EQ(lookups.active_pane(1)->id, 5u);
  EXPECT_EQ(lookups.active_pane(2), nullptr);
  auto ordered = lookups.ordered_sessions({ids::workspace(lookups.id_scope, 3)});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0]->id, 3u);
  EXPECT_EQ(ordered[1]->id, 2u);
  EXPECT_EQ(ordered[2]->id, 1u);
}
