// Which windows the catalog offers for sharing and what it knows of given
// windows, from a list and from a private X display.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_catalog.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using ombrel::testing::eventually;
using ombrel::testing::XDisplay;
using testing::ColourWindows;
using namespace std::chrono_literals;

TEST(WindowCatalog, ShareableWindows) {
  auto window = [](uint32_t id, int32_t pid, int w, int h, int layer = x11::kNormalLayer, double alpha = 1,
                   bool onScreen = true) {
    x11::TopWindow t;
    t.id = id;
    t.pid = pid;
    t.title = "w" + std::to_string(id);
    t.owner = "App";
    t.layer = layer;
    t.alpha = alpha;
    t.onScreen = onScreen;
    t.bounds = {10, 20, w + 4, h + 24};  // with a frame
    t.content = {12, 42, w, h};
    return t;
  };
  std::vector<x11::TopWindow> list = {
      window(1, 100, 64, 48),                          // the smallest listed
      window(2, 100, 63, 48),                          // too narrow
      window(3, 100, 64, 47),                          // too low
      window(4, 100, 300, 200, x11::kFloatingLayer),   // a panel
      window(5, 100, 300, 200, x11::kNormalLayer, 0),  // fully transparent
      window(6, 42, 300, 200),                         // this process
      window(7, 100, 300, 200, x11::kNormalLayer, 1, false),  // minimised
      window(8, 0, 300, 200),                          // says no process
  };
  auto shareable = WindowCatalog::shareable(list, 42);
  std::vector<uint32_t> ids;
  for (auto& i : shareable) ids.push_back(i.id);
  EXPECT_EQ((std::vector<uint32_t>{1, 8}), ids);
  EXPECT_EQ((x11::Rect{12, 42, 64, 48}), shareable[0].bounds);  // the window's own area
  EXPECT_EQ("App", shareable[0].app);
}

TEST(WindowCatalog, OnAnXDisplay) {
  XDisplay x(XDisplay::Options{800, 600, false});
  ColourWindows theirs(x.name(), x.serverPid());
  ColourWindows ours(x.name(), static_cast<int32_t>(getpid()));
  uint32_t a = theirs.open("a", 0x808080, 200, 100, 10, 10);
  uint32_t b = theirs.open("", 0x808080, 120, 80, 300, 10);
  uint32_t mine = ours.open("mine", 0x808080, 200, 100, 10, 300);
  for (uint32_t id : {a, b, mine}) ASSERT_TRUE(eventually([&] { return theirs.viewable(id); }, 10s));
  WindowCatalog catalog(x.name());
  auto listed = catalog.onScreen();
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(b, listed[0].id);  // front to back
  EXPECT_EQ("", listed[0].title);
  EXPECT_EQ(a, listed[1].id);
  EXPECT_EQ((x11::Rect{10, 10, 200, 100}), listed[1].bounds);
  EXPECT_EQ(x.serverPid(), listed[1].pid);

  theirs.unmap(b);
  auto known = catalog.windows({a, b, mine, 0x7FFFFF});
  ASSERT_EQ(3u, known.size());
  EXPECT_FALSE(known[b].onScreen);
  EXPECT_TRUE(known[mine].onScreen);
  EXPECT_EQ(1u, catalog.onScreen().size());
  theirs.close(a);
  EXPECT_FALSE(catalog.windows({a}).contains(a));
  EXPECT_TRUE(catalog.windows({}).empty());
}

}  // namespace
}  // namespace ombrel::windows
