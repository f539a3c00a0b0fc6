#include <gtest/gtest.h>

#include "app/core/shell/tray.hpp"

namespace ombrel_desktop::tray {
namespace {

std::vector<std::string> texts(const Tray& tray) {
  std::vector<std::string> out;
  for (const auto& item : tray.items()) out.push_back(item.id.empty() ? "---" : item.id + "=" + item.text);
  return out;
}

TEST(Tray, MenuHoldsAStatusLinePerServiceAndTheApproveItemOnlyWithTerminalSync) {
  Tray withSync({"ombrel-desktop-service", "ombrel-streamer"}, true);
  EXPECT_EQ(texts(withSync), (std::vector<std::string>{
                                 "status-ombrel-desktop-service=ombrel-desktop-service: starting",
                                 "status-ombrel-streamer=ombrel-streamer: starting", "approve=Approve Headset…", "---",
                                 "ghost=Ghost Cast…", "open=Open Ombrel Desktop…", "restart=Restart Services", "---",
                                 "quit=Quit Ombrel Desktop"}));
  // Hosts show the item's title as its tooltip: the product's name.
  EXPECT_EQ(Tray::tooltip(), "Ombrel Desktop");
  for (const auto& item : withSync.items())
    EXPECT_EQ(item.enabled, !item.id.empty() && item.id.rfind("status-", 0) != 0 && item.id != "approve") << item.id;
  // Without terminal sync the separator follows the status lines directly.
  Tray withoutSync({"ombrel-desktop-service"}, false);
  auto items = withoutSync.items();
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[1].id, "");
}

TEST(Tray, StatesWaitingHeadsetsAndGhostCastRewriteTheirItems) {
  struct Recorder : Tray::View {
    std::vector<std::string> seen;
    void itemChanged(const Item& item) override { seen.push_back(item.id + "=" + item.text); }
    void titleChanged(const std::string& title) override { seen.push_back("title=" + title); }
  };
  Tray tray({"ombrel-desktop-service"}, true);
  auto view = std::make_shared<Recorder>();
  tray.attach(view);
  tray.set_state("ombrel-desktop-service", service::State::running);
  tray.set_state("no-such-service", service::State::stopped);
  EXPECT_EQ(tray.items()[0].text, "ombrel-desktop-service: running");

  struct Case {
    uint64_t count;
    std::string text;
    bool enabled;
    std::string title;
  };
  for (const auto& c : std::vector<Case>{{2, "Approve Headset (2 waiting)…", true, "2"},
                                         {1, "Approve Headset (1 waiting)…", true, "1"},
                                         {0, "Approve Headset…", false, ""}}) {
    tray.set_waiting(c.count);
    EXPECT_EQ(tray.items()[1].text, c.text);
    EXPECT_EQ(tray.items()[1].enabled, c.enabled);
    EXPECT_EQ(tray.title(), c.title);
  }
  tray.set_ghost("Control-Option-G");
  EXPECT_EQ(tray.items()[3].text, "End Ghost Cast (Control-Option-G)");
  tray.set_ghost(std::nullopt);
  EXPECT_EQ(tray.items()[3].text, "Ghost Cast…");
  EXPECT_EQ(view->seen.front(), "status-ombrel-desktop-service=ombrel-desktop-service: running");
  EXPECT_EQ(std::count(view->seen.begin(), view->seen.end(), "title=2"), 1);
}

TEST(Tray, GlyphIsABlackHeadsetShapeInAlpha) {
  auto pixels = glyph();
  ASSERT_EQ(pixels.size(), 64u * 64u * 4u);
  auto alpha = [&](int row, int column) { return pixels[(row * 64 + column) * 4 + 3]; };
  EXPECT_EQ(alpha(60, 32), 0);    // below the bar
  EXPECT_EQ(alpha(20, 32), 255);  // inside the bar
  EXPECT_EQ(alpha(45, 32), 0);    // in the nose notch
  EXPECT_EQ(alpha(0, 0), 0);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i], 0);
    ASSERT_EQ(pixels[i + 1], 0);
    ASSERT_EQ(pixels[i + 2], 0);
  }
  // The edge is smoothed: some pixels lie between clear and solid.
  int partial = 0;
  for (size_t i = 3; i < pixels.size(); i += 4) partial += pixels[i] > 0 && pixels[i] < 255;
  EXPECT_GT(partial, 50);
}

}  // namespace
}  // namespace ombrel_desktop::tray
