// The window list under a private X server with openbox, and rectangle cuts.
#include <gtest/gtest.h>

#include "platform/x11/top_windows.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::x11 {
namespace {

TEST(Rect, Subtract) {
  struct Case {
    Rect area, cut;
    int64_t leftArea;
    std::size_t pieces;
  } cases[] = {
      {{0, 0, 10, 10}, {20, 20, 5, 5}, 100, 1},  // apart
      {{0, 0, 10, 10}, {-5, -5, 30, 30}, 0, 0},  // covered
      {{0, 0, 10, 10}, {2, 2, 4, 4}, 84, 4},  // a hole
      {{0, 0, 10, 10}, {5, 0, 10, 10}, 50, 1},  // right half
  };
  for (const auto& c : cases) {
    auto left = subtract(c.area, c.cut);
    int64_t area = 0;
    for (const auto& r : left) {
      area += int64_t(r.width) * r.height;
      EXPECT_TRUE(r.intersect(c.cut).empty());
      EXPECT_EQ(r.intersect(c.area), r);
    }
    EXPECT_EQ(area, c.leftArea);
    EXPECT_EQ(left.size(), c.pieces);
  }
}

TEST(TopWindows, FrontToBackWithProcessTitleAndFrame) {
  testing::XDisplay display;
  auto back = display.xterm("back", "sleep 600", {"-geometry", "20x5+10+10"});
  auto front = display.xterm("front", "sleep 600", {"-geometry", "20x5+40+40"});
  Connection x(display.name());
  std::vector<TopWindow> windows;
  ASSERT_TRUE(testing::eventually([&] {
    windows = topWindows(x);
    return windows.size() == 2 && windows[0].id == front && windows[1].id == back;
  }));
  EXPECT_EQ(windows[0].title, "front");
  EXPECT_EQ(windows[0].owner, "XTerm");
  EXPECT_GT(windows[0].pid, 0);
  EXPECT_TRUE(windows[0].onScreen);
  EXPECT_EQ(windows[0].layer, kNormalLayer);
  EXPECT_DOUBLE_EQ(windows[0].alpha, 1.0);
  // The frame includes openbox's decoration around the client's own origin.
  EXPECT_LE(windows[0].bounds.x, 40);
  EXPECT_LE(windows[0].bounds.y, 40);
  EXPECT_GT(windows[0].bounds.width, 100);

  activate(x, back);
  ASSERT_TRUE(testing::eventually([&] { return activeWindow(x) == back && topWindows(x).at(0).id == back; }));
}

}  // namespace
}  // namespace ombrel::x11
