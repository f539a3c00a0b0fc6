// Terminal state: render items into Rows and Cursor frames with generations
// and sequences, image layers, full copies for new viewers.
#include <gtest/gtest.h>

#include "terminal/documents/terminal_state.hpp"

namespace {

using namespace pelk_bridge;
using model::RenderItem;
namespace gen = pelk_proto::generated;

model::RenderRow row(std::uint16_t index, std::string text) {
  model::RenderRow r;
  r.row = index;
  model::RenderRun run;
  run.text = std::move(text);
  r.runs.push_back(run);
  return r;
}

RenderItem snapshot(std::uint16_t cols, std::uint16_t rows, std::vector<model::RenderRow> lines = {}) {
  RenderItem::Snapshot s;
  s.size = {cols, rows};
  s.cursor.x = 1;
  s.cursor.y = 2;
  s.cursor.visible = true;
  s.rows = std::move(lines);
  s.default_fg = "#ffffff";
  s.default_bg = "#000000";
  return RenderItem{s};
}

RenderItem patch(std::vector<model::RenderRow> rows, model::RenderCursor cursor = {1, 2, model::CursorStyle::Block, false, true}) {
  RenderItem::Patch p;
  p.rows = std::move(rows);
  p.cursor = cursor;
  return RenderItem{p};
}

std::vector<std::uint32_t> indexes(const gen::Rows& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rows.dirty()) out.push_back(r.index());
  return out;
}

TEST(TerminalState, GenerationsAndSequences) {
  terminal::TerminalState state(7);
  state.apply(patch({row(0, "early")}));
  EXPECT_TRUE(state.take_frames().empty());

  state.apply(snapshot(80, 24, {row(0, "$ ls")}));
  auto frames = state.take_frames();
  ASSERT_EQ(frames.size(), 2u);
  const auto& full = frames[0].rows();
  EXPECT_EQ(full.terminal(), 7u);
  EXPECT_EQ(full.generation(), 1u);
  EXPECT_EQ(full.sequence(), 1u);
  EXPECT_TRUE(full.full_reset());
  EXPECT_EQ(full.dirty_size(), 24);
  EXPECT_EQ(full.dirty(0).runs(0).text(), "$ ls");
  EXPECT_EQ(full.default_fg(), 0xFFFFFFFFu);
  EXPECT_EQ(frames[1].cursor().row(), 2u);
  EXPECT_EQ(frames[1].cursor().col(), 1u);

  state.apply(patch({row(3, "c"), row(1, "a"), row(30, "ignored")}));
  frames = state.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rows().sequence(), 2u);
  EXPECT_FALSE(frames[0].rows().full_reset());
  EXPECT_EQ(indexes(frames[0].rows()), (std::vector<std::uint32_t>{1, 3}));

  EXPECT_TRUE(state.take_frames().empty());

  // A cursor move alone: only a cursor frame, sequence unchanged.
  state.apply(patch({}, {5, 5, model::CursorStyle::Bar, true, true}));
  frames = state.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].has_cursor());
  EXPECT_EQ(frames[0].cursor().shape(), 2);
  EXPECT_EQ(state.sequence(), 2u);

  // A default colour change: a full frame that keeps the rows.
  RenderItem::Patch colours;
  colours.default_fg = "#00ff00";
  colours.cursor = {5, 5, model::CursorStyle::Bar, true, true};
  state.apply(RenderItem{colours});
  frames = state.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rows().generation(), 2u);
  EXPECT_EQ(frames[0].rows().sequence(), 1u);
  EXPECT_EQ(frames[0].rows().dirty(1).runs(0).text(), "a");

  // full_reset: every row not in the patch is empty.
  RenderItem::Patch reset;
  reset.full_reset = true;
  reset.rows = {row(0, "x"), row(5, "y")};
  reset.cursor = colours.cursor;
  state.apply(RenderItem{reset});
  frames = state.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rows().generation(), 3u);
  EXPECT_EQ(frames[0].rows().dirty(1).runs_size(), 0);
  EXPECT_EQ(frames[0].rows().dirty(5).runs(0).text(), "y");
}

TEST(TerminalState, ImageLayers) {
  terminal::TerminalState state(1);
  model::RenderImageLayer layer;
  layer.images.push_back({7, 2, 1, "iVBORw0KGgo="});
  layer.images.push_back({8, 1, 1, "not base64!"});
  layer.spans.push_back({7, 0, 0, 0, 0, 2});
  RenderItem::Snapshot s = std::get<RenderItem::Snapshot>(snapshot(10, 2).value);
  s.image_layer = layer;
  state.apply(RenderItem{s});
  auto frames = state.take_frames();
  ASSERT_TRUE(frames[0].rows().has_image_layer());
  ASSERT_EQ(frames[0].rows().image_layer().images_size(), 1);
  EXPECT_EQ(frames[0].rows().image_layer().images(0).png(), std::string("\x89PNG\r\n\x1a\n", 8));

  // The same layer again changes nothing.
  RenderItem::Patch same;
  same.image_layer = layer;
  same.cursor = s.cursor;
  state.apply(RenderItem{same});
  EXPECT_TRUE(state.take_frames().empty());

  // A changed layer goes out with the next patch frame, no row changed.
  layer.spans[0].count = 1;
  same.image_layer = layer;
  state.apply(RenderItem{same});
  frames = state.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rows().sequence(), 2u);
  EXPECT_EQ(frames[0].rows().dirty_size(), 0);
  EXPECT_TRUE(frames[0].rows().has_image_layer());

  // A patch without a layer keeps it; a snapshot without one removes it.
  state.apply(patch({row(0, "a")}, s.cursor));
  frames = state.take_frames();
  EXPECT_FALSE(frames[0].rows().has_image_layer());
  EXPECT_TRUE(state.snapshot_frames()[0].rows().has_image_layer());
  state.apply(snapshot(10, 2));
  EXPECT_FALSE(state.take_frames()[0].rows().has_image_layer());
}

TEST(TerminalState, SnapshotFramesForNewViewers) {
  terminal::TerminalState state(3);
  state.apply(snapshot(4, 2, {row(0, "ab")}));
  EXPECT_TRUE(state.snapshot_frames().empty());
  state.take_frames();
  state.apply(patch({row(1, "cd")}));
  auto copy = state.snapshot_frames();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_TRUE(copy[0].rows().full_reset());
  EXPECT_EQ(copy[0].rows().generation(), 1u);
  EXPECT_EQ(copy[0].rows().sequence(), 1u);
  EXPECT_TRUE(copy[1].has_cursor());
  // The others' numbering goes on as if no copy had been made.
  auto frames = state.take_frames();
  EXPECT_EQ(frames[0].rows().sequence(), 2u);
  EXPECT_EQ(indexes(frames[0].rows()), (std::vector<std::uint32_t>{1}));
}

TEST(TerminalState, Base64IsStrict) {
  EXPECT_EQ(terminal::decode_base64("YWJj"), "abc");
  EXPECT_EQ(terminal::decode_base64("YWI="), "ab");
  EXPECT_EQ(terminal::decode_base64("YQ=="), "a");
  EXPECT_EQ(terminal::decode_base64(""), "");
  for (const char* bad : {"YWJ", "YW=j", "YR==", "YWJ=", "Y-Jj", "YQ==YQ=="})
    EXPECT_FALSE(terminal::decode_base64(bad)) << bad;
}

}  // namespace
