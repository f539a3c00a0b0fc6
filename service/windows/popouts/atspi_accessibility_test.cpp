// A real GTK application's elements over AT-SPI2 on a private X display and
// session bus: its tabs are found under a point like a browser's, with their
// titles and selection.
#include "service/windows/popouts/atspi_accessibility.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "service/windows/popouts/browser_tab_popout.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;

namespace {

ElementRef search(const ElementRef& e, const std::function<bool(const ElementRef&)>& match, int depth = 12) {
  if (!e) return nullptr;
  if (match(e)) return e;
  if (depth == 0) return nullptr;
  for (auto& c : elements(e, "AXChildren"))
    if (auto found = search(c, match, depth - 1)) return found;
  return nullptr;
}

TEST(AtspiAccessibility, TabsOfARealGtkApplication) {
  ombrel::testing::XDisplay x;
  ombrel::testing::TempDir temp;
  std::string bus = "unix:path=" + temp.path() + "/bus";
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  unsetenv("NO_AT_BRIDGE");
  ChildProcess daemon({{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, {}, false, {}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(temp.path() + "/bus"); }));
  ChildProcess app({{std::string(OMBREL_BIN_DIR) + "/../tests/popout-tab-app"},
                    {{"GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/org.example.tabs.desktop"}},
                    false,
                    {}});
  ASSERT_TRUE(app.waitForStdout("ready", std::chrono::seconds(20)));

  auto accessibility = std::make_shared<AtspiAccessibility>();
  ASSERT_TRUE(eventually([&] { return accessibility->trusted(); }, std::chrono::seconds(10)));
  EXPECT_EQ("org.example.tabs", accessibility->bundle(app.pid()));
  ElementRef application;
  ASSERT_TRUE(eventually([&] { return (application = accessibility->application(app.pid())) != nullptr; },
                         std::chrono::seconds(15)));
  auto windows = elements(application, "AXWindows");
  ASSERT_EQ(1u, windows.size());
  auto window = frame(windows[0]);
  ASSERT_TRUE(window);
  auto tabNamed = [&](const std::string& name) {
    return search(windows[0], [&](const ElementRef& e) { return text(e, "AXRole") == "AXTab" && text(e, "AXTitle") == name; });
  };
  auto second = tabNamed("Second");
  ASSERT_TRUE(second);
  EXPECT_EQ("AXTabGroup", text(element(second, "AXParent"), "AXRole"));
  EXPECT_TRUE(contains(elements(element(second, "AXParent"), "AXTabs"), second));
  EXPECT_TRUE(element(second, "AXWindow")->same(*windows[0]));
  EXPECT_EQ(Value(false), second->attribute("AXSelected"));
  EXPECT_EQ(Value(true), tabNamed("First")->attribute("AXSelected"));

  // A press on the tab's label finds the tab.
  auto tabFrame = frame(second);
  ASSERT_TRUE(tabFrame);
  auto hit = BrowserTabPopout::hit(accessibility, Point{tabFrame->x + 8, tabFrame->y + tabFrame->height / 2},
                                   app.pid(), *window, "org.example.tabs");
  ASSERT_TRUE(hit);
  EXPECT_EQ("Second", hit->title);
  EXPECT_TRUE(hit->tab->same(*second));

  // GTK publishes no widgets of a notebook tab's label, so its close button
  // cannot be read: such a tab is found but cannot be popped out.
  EXPECT_FALSE(hit->closeButton());
  EXPECT_FALSE(containsText(BrowserTabPopout::actions(hit->tab), "AXClose"));
  EXPECT_FALSE(hit->prepare());
}

}  // namespace
