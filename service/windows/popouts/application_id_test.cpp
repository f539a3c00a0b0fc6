// The application id of processes with real windows on a private X display:
// a process that blanks its environment is named by the desktop entry its
// windows point to; one with an environment that names none keeps its
// executable's name; Debian's browsers go by their upstream ids.
#include "service/windows/popouts/application_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using ombrel::testing::ChildProcess;
using ombrel::testing::XDisplay;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(ApplicationId, ABlankEnvironmentIsNamedByTheDesktopEntryOfItsWindows) {
  XDisplay x;
  ombrel::testing::TempDir temp;
  std::filesystem::path data = temp.path() + "/data", system = temp.path() + "/system";
  write(data / "applications/org.example.browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Browser\nExec=browser\nStartupWMClass=ExampleBrowser\n");
  write(data / "applications/org.example.Tabs.desktop", "[Desktop Entry]\nType=Application\nName=Tabs\nExec=tabs\n");
  // Hidden in the user's folder: the system's entry of that name does not count.
  write(data / "applications/org.example.hidden.desktop", "[Desktop Entry]\nType=Application\nName=H\nHidden=true\n");
  write(system / "applications/org.example.hidden.desktop",
        "[Desktop Entry]\nType=Application\nName=H\nExec=h\nStartupWMClass=HiddenClass\n");
  write(system / "applications/vendor/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool\n");
  // Debian's Chromium entry, which names no reverse-domain id.
  write(system / "applications/chromium.desktop",
        "[Desktop Entry]\nType=Application\nName=Chromium\nExec=/usr/bin/chromium %U\nStartupWMClass=chromium\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_DATA_DIRS", system.c_str(), 1);
  setenv("DISPLAY", x.name().c_str(), 1);

  const std::string xterm = XDisplay::which("xterm");
  ASSERT_FALSE(xterm.empty());
  // An xterm started with no environment at all, with the class and title given.
  auto blank = [&](const std::string& wmClass, const std::string& title) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/env", "-i", xterm, "-display", x.name(), "-class", wmClass, "-title", title, "-e", "sleep 600"}, {}, false, {}});
  };
  auto windowOf = [&](const ChildProcess& process, const std::string& title) {
    auto window = x.waitForWindow(title);
    EXPECT_TRUE(window) << title;
    if (!window) return std::string();
    // Say the process, whether or not xterm does.
    x.run({"xprop", "-id", std::to_string(*window), "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
           std::to_string(process.pid())});
    return std::to_string(*window);
  };

  struct Case {
    const char* what;
    std::string wmClass;
    std::optional<std::string> gtkId;
    std::string expected;
  };
  const Case cases[] = {
      {"its WM_CLASS is an entry's StartupWMClass", "ExampleBrowser", std::nullopt, "org.example.browser"},
      {"its WM_CLASS is an entry's name, in another case", "ORG.EXAMPLE.TABS", std::nullopt, "org.example.Tabs"},
      {"an entry in a folder below applications", "vendor-tool", std::nullopt, "vendor-tool"},
      {"GTK's application id names an entry", "Unknown", "org.example.Tabs", "org.example.Tabs"},
      {"GTK's application id without an entry falls to WM_CLASS", "ExampleBrowser", "org.example.none", "org.example.browser"},
      {"Debian's Chromium goes by its upstream id", "chromium", std::nullopt, "org.chromium.Chromium"},
      {"a hidden entry names nothing", "HiddenClass", std::nullopt, "xterm"},
      {"no entry at all", "Unknown", std::nullopt, "xterm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string title = "blank " + std::to_string(n++);
    auto process = blank(c.wmClass, title);
    auto window = windowOf(*process, title);
    if (c.gtkId) x.run({"xprop", "-id", window, "-f", "_GTK_APPLICATION_ID", "8u", "-set", "_GTK_APPLICATION_ID", *c.gtkId});
    EXPECT_EQ(c.expected, applicationId(process->pid()));
  }

  // An environment that names no entry: the executable's name, whatever the windows say.
  ChildProcess named({{xterm, "-class", "ExampleBrowser", "-title", "named", "-e", "sleep 600"}, {{"DISPLAY", x.name()}}, false, {}});
  windowOf(named, "named");
  EXPECT_EQ("xterm", applicationId(named.pid()));
  // And one launched from a desktop entry says so itself.
  ChildProcess launched({{xterm, "-title", "launched", "-e", "sleep 600"},
                         {{"DISPLAY", x.name()}, {"GIO_LAUNCHED_DESKTOP_FILE", "/x/com.example.Launched.desktop"}},
                         false,
                         {}});
  windowOf(launched, "launched");
  EXPECT_EQ("com.example.Launched", applicationId(launched.pid()));
  // Debian's Firefox, launched from its entry, goes by its upstream id.
  ChildProcess firefox({{xterm, "-title", "firefox", "-e", "sleep 600"},
                        {{"DISPLAY", x.name()}, {"GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/firefox-esr.desktop"}},
                        false,
                        {}});
  windowOf(firefox, "firefox");
  EXPECT_EQ("org.mozilla.firefox", applicationId(firefox.pid()));
}

}  // namespace
