// The session's watch over shared windows on a private X display: a title
// change, a move, leaving and coming back on screen, and a window whose
// number now names another process's window.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::testing::XDisplay;
using testing::ColourWindows;
using testing::SentMessages;
using namespace std::chrono_literals;

TEST(WindowWatch, TitleMovesAndVisibility) {
  XDisplay x(XDisplay::Options{800, 600, false});
  ColourWindows colours(x.name(), x.serverPid());
  uint32_t id = colours.open("first title", 0x3366CC, 300, 200, 10, 10);
  ASSERT_TRUE(eventually([&] { return colours.viewable(id); }, 10s));
  SentMessages sent;
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("watch", std::ref(sent), settings);
  testing::SessionEnd end(session);
  session->handle({{"type", "window_open"}, {"window", id}, {"codecs", {"H264"}}});
  ASSERT_TRUE(sent.waitType("window_opened"));
  // Opening it again sends its event again and shares it once.
  session->handle({{"type", "window_open"}, {"window", id}});
  EXPECT_TRUE(eventually([&] { return sent.ofType("window_opened").size() == 2; }));
  session->handle({{"type", "window_list"}});
  auto list = sent.waitType("window_list");
  ASSERT_TRUE(list);
  EXPECT_EQ(true, (*list)["windows"][0]["open"]);

  auto changes = [&] { return sent.ofType("window_changed").size(); };
  colours.retitle(id, "second title");
  ASSERT_TRUE(eventually([&] { return changes() == 1; }));
  EXPECT_EQ("second title", sent.ofType("window_changed")[0]["title"]);
  // An empty title and a move change nothing: once a watch has seen both,
  // it would have told of a change already.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  WindowShareSession::addWatchHook([seen, id](WindowShareSession&, SharedWindow&, const WindowCatalog::Info& info) {
    if (info.id == id && info.title.empty() && info.bounds.x == 100 && info.bounds.y == 120) *seen = true;
  });
  colours.retitle(id, "");
  uint32_t place[] = {100, 120};
  xcb_configure_window(colours.connection().get(), id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
  colours.connection().sync();
  ASSERT_TRUE(eventually([&] { return seen->load(); }));
  EXPECT_EQ(1u, changes());

  size_t mark = sent.size();
  colours.unmap(id);
  auto gone = sent.wait([](const json& m) { return m.value("type", "") == "window_state"; }, mark);
  ASSERT_TRUE(gone);
  EXPECT_EQ((json{{"type", "window_state"}, {"window", id}, {"on_screen", false}}), *gone);
  size_t at = 0;
  sent.wait([](const json& m) { return m.value("type", "") == "window_state"; }, mark, 1s, &at);
  colours.map(id);
  auto back = sent.wait([](const json& m) { return m.value("type", "") == "window_state"; }, at + 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(true, (*back)["on_screen"]);
  EXPECT_EQ(1u, changes());

  // The same window, now said to belong to another process: closed on the desktop.
  uint32_t other = static_cast<uint32_t>(x.serverPid()) + 1;
  xcb_change_property(colours.connection().get(), XCB_PROP_MODE_REPLACE, id, colours.connection().atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &other);
  colours.connection().sync();
  auto closed = sent.waitType("window_closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ("closed_on_mac", (*closed)["reason"]);
}

}  // namespace
}  // namespace ombrel::windows

namespace ombrel::windows {
namespace {

// A window still being opened counts against the limit of test windows too.
TEST(WindowWatch, TheLimitCountsAWindowStillOpening) {
  ombrel::testing::XDisplay x(ombrel::testing::XDisplay::Options{800, 600, false});
  testing::ColourWindows colours(x.name(), x.serverPid());
  uint32_t id = colours.open("real", 0x808080, 200, 100);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return colours.viewable(id); }, std::chrono::seconds(10)));
  testing::SentMessages sent;
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("limit", std::ref(sent), settings);
  testing::SessionEnd end(session);
  session->handle({{"type", "window_open"}, {"window", id}});
  session->handle({{"type", "window_test"}, {"count", 15}, {"still", true}, {"width", 64}, {"height", 64}});
  ASSERT_TRUE(sent.waitType("window_error"));
  ASSERT_TRUE(ombrel::testing::eventually([&] { return sent.ofType("window_opened").size() == 15; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto opened = sent.ofType("window_opened");
  EXPECT_EQ(15u, opened.size());
  EXPECT_EQ(1, std::count_if(opened.begin(), opened.end(), [&](auto& m) { return m["window"] == id; }));
  EXPECT_EQ("too_many", sent.ofType("window_error")[0]["code"]);
  session->handle({{"type", "window_stop"}});
}

}  // namespace
}  // namespace ombrel::windows
