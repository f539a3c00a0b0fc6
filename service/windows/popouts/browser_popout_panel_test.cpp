// The browser popout panel on a private X server, loading pages from a local
// HTTP server: what counts as opened, the failures with their messages, the
// panel's window among the desktop's windows, and keys typed into it.
#include "service/windows/popouts/browser_popout_panel.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <iostream>
#include <thread>

#include "platform/x11/top_windows.hpp"
#include "service/windows/popouts/main_thread.hpp"
#include "platform/x11/x11_connection.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "service/windows/popouts/testdata/toolkit_session.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using ombrel::testing::ChildProcess;
using ombrel::testing::eventually;

namespace {

const std::string kNavigation = "The page did not load at the tab\u2019s address in Ombrel.";

// The web page processes this process started that still run.
int pageProcesses() {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    count += parent == getpid() && state != 'Z';
  }
  return count;
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(base.empty()); }

  // The message of the failure an opening ends with, or "opened".
  std::string outcome(const std::string& url, uint32_t* window = nullptr) {
    try {
      uint32_t w = BrowserPopoutPanel::openAndWait(url, "Tab title");
      if (window) *window = w;
      return "opened";
    } catch (const BrowserPopoutPanel::Failure& failure) {
      return failure.what();
    }
  }

  std::optional<ombrel::x11::TopWindow> listed(uint32_t window) {
    ombrel::x11::Connection connection(x.name());
    for (auto& w : ombrel::x11::topWindows(connection))
      if (w.id == window) return w;
    return std::nullopt;
  }

  ombrel::testing::XDisplay x;
  ombrel::popouts::testing::ToolkitSession toolkit{x.name()};
  std::string base = toolkit.base();
};

TEST_F(Panel, OpensAtTheTabsAddressBehindTheOtherWindowsAndTakesKeys) {
  x.xterm("front");
  uint32_t window = 0;
  ASSERT_EQ("opened", outcome(base + "/page", &window));
  ASSERT_NE(0u, window);
  EXPECT_TRUE(BrowserPopoutPanel::shows(base + "/page", window));
  EXPECT_FALSE(BrowserPopoutPanel::shows(base + "/second", window));
  EXPECT_FALSE(BrowserPopoutPanel::shows(base + "/page", window + 1));
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::title(window) == "Good page"; }));
  // A window of our process among the desktop's windows, behind the xterm.
  bool shown = eventually([&] { return listed(window) && listed(window)->onScreen; });
  if (!shown) {
    ombrel::x11::Connection connection(x.name());
    for (auto& w : ombrel::x11::topWindows(connection))
      std::cerr << "window " << w.id << " " << w.title << " pid " << w.pid << " on " << w.onScreen << "\n";
    std::cerr << "panel " << window << "\n";
  }
  ASSERT_TRUE(shown);
  auto panel = *listed(window);
  EXPECT_EQ(getpid(), panel.pid);
  EXPECT_TRUE(eventually([&] { return listed(window)->title == "Good page"; }));
  EXPECT_LE(panel.bounds.width, 960 + 20);
  {
    ombrel::x11::Connection connection(x.name());
    auto stack = ombrel::x11::topWindows(connection);
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(window, stack.front().id) << "the panel does not come forward";
  }
  // Keys reach the focused field of the page, which names itself after them.
  for (uint32_t keysym : {'o', 'k'}) {
    BrowserPopoutPanel::postKey({BrowserPopoutPanel::Key::Type::down, keysym, 0, 0}, window);
    BrowserPopoutPanel::postKey({BrowserPopoutPanel::Key::Type::up, keysym, 0, 0}, window);
  }
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::title(window) == "typed ok"; }))
      << BrowserPopoutPanel::title(window);
  // Later navigations leave the panel open; it then no longer shows the tab's page.
  BrowserPopoutPanel::postKey({BrowserPopoutPanel::Key::Type::down, 'x', 0, 0}, window + 7);  // no panel: nothing
  BrowserPopoutPanel::close(window);
  EXPECT_TRUE(eventually([&] { return !listed(window); }));
  EXPECT_FALSE(BrowserPopoutPanel::shows(base + "/page", window));
}

TEST_F(Panel, FailuresOfTheFirstLoad) {
  EXPECT_EQ(kNavigation, outcome(base + "/missing"));
  EXPECT_EQ(kNavigation, outcome(base + "/redirect"));
  EXPECT_EQ(kNavigation, outcome("file:///etc/hostname"));
  EXPECT_EQ(kNavigation, outcome("http://127.0.0.1:1/"));
  EXPECT_EQ("opened", outcome(base + "/broken-image")) << "a failing image or script is no failure of the page";
  // No window is left behind by a failed opening.
  ombrel::x11::Connection connection(x.name());
  for (auto& w : ombrel::x11::topWindows(connection))
    if (w.pid == getpid()) {
      EXPECT_EQ("Image missing", w.title);
    }
}

TEST_F(Panel, PopUpsReplaceThePageAndOpenNoWindow) {
  constexpr uint32_t kReturn = 0xff0d;
  auto press = [](uint32_t window) {
    BrowserPopoutPanel::postKey({BrowserPopoutPanel::Key::Type::down, kReturn, 36, 0}, window);
    BrowserPopoutPanel::postKey({BrowserPopoutPanel::Key::Type::up, kReturn, 36, 0}, window);
  };
  // A link to another scheme that asks for a new window does nothing.
  uint32_t window = 0;
  ASSERT_EQ("opened", outcome(base + "/popup-file", &window));
  press(window);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(BrowserPopoutPanel::shows(base + "/popup-file", window));
  BrowserPopoutPanel::close(window);
  // A link to a web page that asks for a new window replaces the panel's page.
  ASSERT_EQ("opened", outcome(base + "/popup", &window));
  press(window);
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::shows(base + "/second", window); }));
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::title(window) == "Second page"; }));
  EXPECT_TRUE(eventually([&] {
    ombrel::x11::Connection connection(x.name());
    int ours = 0;
    for (auto& w : ombrel::x11::topWindows(connection)) ours += w.pid == getpid();
    return ours == 1;
  }));
}

TEST_F(Panel, ASlowPageTimesOutAndClosingWhileLoadingFails) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ("The browser panel took too long to load.", outcome(base + "/slow"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, BrowserPopoutPanel::kLoadTimeLimit);
  // Not much later either (a loaded machine runs the timer and the page late).
  EXPECT_LT(took, BrowserPopoutPanel::kLoadTimeLimit + std::chrono::seconds(6));

  // The window is closed while the page loads (as the window manager's close
  // button would); a later time-out finds nothing to complete.
  std::promise<std::string> result;
  auto future = result.get_future();
  BrowserPopoutPanel::open(base + "/slow", "Closing", [&](uint32_t, std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
      result.set_value("opened");
    } catch (const std::exception& e) {
      result.set_value(e.what());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  onMainThreadAndWait([] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
    g_list_free(windows);
  });
  ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ("The browser panel did not open.", future.get());
  // The closed panel's page process may still be starting on a loaded
  // machine; ending the X server under it would fail its start (and the
  // toolkit ends the process that launched it), so it is let go first.
  EXPECT_TRUE(eventually([] { return pageProcesses() == 0; }));
}

}  // namespace
