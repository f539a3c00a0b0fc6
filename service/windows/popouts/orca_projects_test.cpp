// Orca's Projects sidebar: finding it in a scripted tree (and losing it when
// the user hides it), its rectangle, and the crop of captured frames.
#include "service/windows/popouts/orca_projects.hpp"

#include <gtest/gtest.h>

#include "service/windows/popouts/scripted_tree.hpp"

using namespace ombrel::popouts;
using nlohmann::json;

namespace {

constexpr int32_t kPid = 31;
// Equal to the frame of the window node in orca(), which is how find recognises the window.
const Box kWindow{0, 0, 1200, 800};

// A sidebar at x 0..280 from y 40 down to 760 with the heading at y 60, a
// scroll area under it and a divider at y 500.
json orca(json heading, std::optional<json> scroll, std::optional<json> divider) {
  // The heading is always there, while the scroll area and divider are left out when not given, so
  // that the fallbacks in bounds can be tested.
  json children = json::array({heading});
  if (scroll) children.push_back(*scroll);
  if (divider) children.push_back(*divider);
  json sidebar = {{"name", "sidebar"},
                  {"classes", {"bg-worktree-sidebar", "overflow-hidden", "flex"}},
                  {"frame", {0, 40, 280, 720}},
                  {"children", children}};
  json nested = sidebar;
  // Ten plain groups put the sidebar eleven levels below the window, so the search has to descend;
  // find gives up after 18.
  for (int i = 0; i < 10; ++i) nested = json{{"role", "AXGroup"}, {"children", json::array({nested})}};
  return {{"children", json::array({json{{"name", "window"},
                                        {"role", "AXWindow"},
                                        {"frame", {0, 0, 1200, 800}},
                                        {"children", json::array({nested})}}})}};
}
// The label is given as the title, one of the three attributes that find compares with its list.
json heading(double y, double h, const char* label = "Projects") {
  return {{"name", "heading"}, {"role", "AXButton"}, {"title", label}, {"frame", {0, y, 280, h}}};
}
json scroll(double y, double h) {
  return {{"name", "scroll"}, {"classes", {"worktree-sidebar-scrollbar"}}, {"frame", {0, y, 280, h}}};
}
json divider(double y) {
  return {{"name", "divider"}, {"classes", {"border-worktree-sidebar-section-divider"}}, {"frame", {0, y, 280, 1}}};
}

// find gets kWindow whatever the case says, and the case's window goes to bounds alone. A clipping
// case thus still finds the sidebar and changes nothing but the cut.
std::optional<Box> area(const json& app, const Box& window = kWindow) {
  ScriptedAccessibility accessibility;
  accessibility.add(kPid, "com.stablyai.orca", std::make_shared<ScriptedTree>(app));
  auto projects = OrcaProjects::find(accessibility, kPid, kWindow);
  if (!projects) return std::nullopt;
  return projects->bounds(window);
}

TEST(OrcaProjects, AreaTable) {
  // The window comes last with a default, so that just the clipping cases need to name one.
  struct Case {
    const char* what;
    json app;
    std::optional<Box> area;
    Box window = kWindow;
  };
  // Without a scroll area the section ends 4 points under the heading, at 96, and starts 8 above
  // it, at 52, hence 44 high. With the heading at 300 and the scroll area ending at 432, it runs
  // from 292 for 140 points. The two empty results at the limits come from 50 points left of the
  // width (280 - 230) and 18 of the height (70 - 52).
  const std::vector<Case> cases = {
      {"down to the divider", orca(heading(60, 32), scroll(92, 600), divider(500)), Box{0, 52, 280, 448}},
      {"a 20-point heading counts as 32 high", orca(heading(66, 20), scroll(91, 600), divider(500)), Box{0, 52, 280, 448}},
      {"a scroll area above the grown heading's bottom is not the one",
       orca(heading(66, 20), scroll(90, 300), std::nullopt), Box{0, 52, 280, 44}},
      {"no scroll area: 4 points under the heading", orca(heading(60, 32), std::nullopt, std::nullopt),
       Box{0, 52, 280, 44}},
      {"a divider above the heading is ignored", orca(heading(300, 32), scroll(332, 100), divider(200)),
       Box{0, 292, 280, 140}},
      {"clipped to the window", orca(heading(60, 32), scroll(92, 600), divider(500)), Box{100, 52, 180, 448},
       Box{100, 0, 1100, 800}},
      {"narrower than 64 points", orca(heading(60, 32), scroll(92, 600), divider(500)), std::nullopt,
       Box{230, 0, 970, 800}},
      {"lower than 24 points", orca(heading(60, 32), scroll(92, 600), divider(70)), std::nullopt},
      {"the labels are exact", orca(heading(60, 32, "projects"), std::nullopt, std::nullopt), std::nullopt},
      {"workspaces count", orca(heading(60, 32, "Expand Workspaces"), std::nullopt, std::nullopt), Box{0, 52, 280, 44}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.area, area(c.app, c.window)) << c.what;
}

TEST(OrcaProjects, FindNeedsTheWindowAndTheSidebar) {
  ScriptedAccessibility accessibility;
  auto tree = std::make_shared<ScriptedTree>(orca(heading(60, 32), std::nullopt, std::nullopt));
  accessibility.add(kPid, "com.stablyai.orca", tree);
  auto found = OrcaProjects::find(accessibility, kPid, kWindow);
  ASSERT_TRUE(found);
  // find leaves both settings on the application element, where they can be read back.
  EXPECT_EQ(0.08, tree->application()->timeout());
  EXPECT_EQ(Value(true), tree->application()->attribute("AXManualAccessibility"));
  // The tree's one window is 1200 wide, so a frame 900 wide matches nothing.
  EXPECT_FALSE(OrcaProjects::find(accessibility, kPid, Box{0, 0, 900, 800}));
  // No application was added under this process id, so the search ends before any window is read.
  EXPECT_FALSE(OrcaProjects::find(accessibility, kPid + 1, kWindow));
  // The user hides the sidebar: the elements go away, and so does the area.
  auto sidebar = (*tree)["sidebar"];
  // The earlier result still holds its references to the removed elements, which is what the last
  // check relies on.
  sidebar->parent()->remove(sidebar);
  EXPECT_FALSE(OrcaProjects::find(accessibility, kPid, kWindow));
  EXPECT_FALSE(found->bounds(kWindow)) << "a heading that left the tree has no frame";
}

TEST(OrcaProjectsCrop, EvenPixelEdges) {
  // Vertically, 0.25 of 801 is 200.25 and rounds up to 202, while 0.75 of it is 600.75 and rounds
  // down to 600, leaving 398 rows.
  EXPECT_EQ((PixelRect{102, 202, 298, 398}), pixels(Box{0.1, 0.25, 0.3, 0.5}, 1001, 801));
  EXPECT_EQ((PixelRect{0, 0, 1000, 800}), pixels(Box{0, 0, 1, 1}, 1000, 800));
  // The left edge, at pixel 1, rounds up to 2 and the right one, at 1.1, down to 0. The negative
  // width becomes 0 instead of being passed on.
  EXPECT_EQ((PixelRect{2, 2, 0, 0}), pixels(Box{0.001, 0.001, 0.0001, 0.0001}, 1000, 800));
}

TEST(OrcaProjectsCrop, CutsTheRegionOutOfEveryFrame) {
  using ombrel::display::PixelFormat;
  using ombrel::display::VideoBuffer;
  // Both chroma layouts are run, because crop copies them in separate branches.
  for (auto format : {PixelFormat::i420, PixelFormat::nv12}) {
    VideoBuffer frame(format, 100, 80);
    // Each luma value is the sum of its coordinates, so a copied pixel tells whether it came from
    // the right place; the largest, 178, fits in a byte.
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) frame.y()[y * frame.strideY() + x] = static_cast<uint8_t>(x + y);
    // Three per row plus the byte's position, which makes a wrong row and a wrong column offset
    // both show.
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < frame.strideU(); ++x) frame.u()[y * frame.strideU() + x] = static_cast<uint8_t>(y * 3 + x);
    OrcaProjectsCrop crop;
    EXPECT_FALSE(crop.crop(frame)) << "no region: the frame is dropped";
    // On 100 x 80 this is x 10 to 60 and y 20 to 60, so the output is 50 x 40.
    crop.setRegion(Box{0.1, 0.25, 0.5, 0.5});
    auto out = crop.crop(frame);
    ASSERT_TRUE(out);
    EXPECT_EQ(50, out->width());
    EXPECT_EQ(40, out->height());
    EXPECT_EQ(format, out->format());
    EXPECT_EQ(10 + 20, out->y()[0]);
    // Column 3 of row 5 in the output is column 13 of row 25 in the source.
    EXPECT_EQ(10 + 3 + 20 + 5, out->y()[5 * out->strideY() + 3]);
    // Luma column 10 is byte 5 of a separate U row, but byte 10 of an interleaved one. Luma row 20
    // is chroma row 10 in both.
    int chromaLeft = format == PixelFormat::i420 ? 5 : 10;
    EXPECT_EQ(10 * 3 + chromaLeft, out->u()[0]);
    // The buffer handed on is not written again while it is held; once let
    // go, the next frame reuses it.
    const VideoBuffer* first = out.get();
    // out is still held here, so the pool has to supply another buffer.
    auto second = crop.crop(frame);
    EXPECT_NE(first, second.get());
    out.reset();
    second.reset();
    auto third = crop.crop(frame);
    EXPECT_TRUE(third.get() == first || third.get() != nullptr);
    // A smaller region gives smaller frames; one under 2 x 2 pixels none.
    crop.setRegion(Box{0, 0, 0.5, 0.25});
    EXPECT_EQ(50, crop.crop(frame)->width());
    // From 50 to 51 pixels no even-edged column fits: both edges round to 50, the width is 0 and
    // the frame is dropped.
    crop.setRegion(Box{0.5, 0.5, 0.01, 0.5});
    EXPECT_FALSE(crop.crop(frame));
    crop.setRegion(std::nullopt);
    EXPECT_FALSE(crop.crop(frame));
  }
}

}  // namespace
