// The shell's start without the GL driver: the render node handed to WebKit
// in its place, and the real app on its own X server, whose window is up with
// no GL driver loaded and whose service inherits none of the settings.
#include "app/core/shell/driver_probes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/support/desktop_app_with_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::testing::DesktopAppWithService;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;
using ombrel::testing::XDisplay;

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DriverProbes, TheRenderNodeIsTheLowestRenderNodeOrTheFirstNameWhenThereIsNone) {
  struct Case {
    std::vector<std::string> files;
    std::string node;
  };
  std::vector<Case> cases = {
      {{}, "renderD128"},
      {{"card0", "card1", "by-path"}, "renderD128"},
      {{"card0", "renderD130", "renderD129"}, "renderD129"},
      {{"renderD", "renderDx", "renderD12a", "renderD131"}, "renderD131"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    for (const auto& name : c.files) std::ofstream(fs::path(folder.path()) / name).put('\n');
    EXPECT_EQ(driver_probes::render_node(folder.path()), folder.path() + "/" + c.node) << ::testing::PrintToString(c.files);
  }
  EXPECT_EQ(driver_probes::render_node("/nonexistent"), "/nonexistent/renderD128");
}

TEST(DriverProbes, OnAWaylandDisplayOnlyARenderNodeThatExistsIsHandedToWebKit) {
  struct Case {
    const char* wayland;
    const char* backend;
    bool opensOnWayland;
  };
  for (const auto& c : std::vector<Case>{{nullptr, nullptr, false},
                                         {"", nullptr, false},
                                         {"wayland-1", nullptr, true},
                                         {"wayland-1", "", true},
                                         {"wayland-1", "wayland,x11", true},
                                         {"wayland-1", "*", true},
                                         {"wayland-1", "x11", false},
                                         {"wayland-1", "x11,wayland", false},
                                         {nullptr, "wayland", false}})
    EXPECT_EQ(driver_probes::opens_on_wayland(c.wayland, c.backend), c.opensOnWayland)
        << (c.wayland ? c.wayland : "(unset)") << " " << (c.backend ? c.backend : "(unset)");
  TempDir folder;
  std::ofstream(fs::path(folder.path()) / "renderD128").put('\n');
  const std::string present = folder.path() + "/renderD128", absent = folder.path() + "/renderD129";
  EXPECT_TRUE(driver_probes::hand_render_node(present, true));
  EXPECT_FALSE(driver_probes::hand_render_node(absent, true));
  EXPECT_TRUE(driver_probes::hand_render_node(present, false));
  EXPECT_TRUE(driver_probes::hand_render_node(absent, false));
}

TEST(DriverProbes, TheAppsWindowIsUpWithoutAGlDriverAndItsServiceInheritsNoneOfTheSettings) {
  if (XDisplay::which("Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  XDisplay display(XDisplay::Options{.width = 1280, .height = 900, .windowManager = false});
  DesktopAppWithService desktop;
  desktop.extraEnvironment = {{"DISPLAY", display.name()}, {"NO_AT_BRIDGE", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  ASSERT_EQ(desktop.start(), "");
  // The window shows once the first view has started loading its page, after
  // the display opened: past every probe.
  ASSERT_TRUE(display.waitForWindow("Ombrel Desktop", 30s)) << desktop.app->stderrText();
  std::string maps = fileText("/proc/" + std::to_string(desktop.app->pid()) + "/maps");
  for (const char* driver : {"_dri.so", "libLLVM", "libGLX_mesa", "libEGL_mesa"})
    EXPECT_EQ(maps.find(driver), std::string::npos) << driver;

  std::smatch started;
  std::string errors;
  ASSERT_TRUE(eventually([&] {
    errors = desktop.app->stderrText();
    return std::regex_search(errors, started, std::regex(R"(started ombrel-desktop-service \(pid (\d+)\))"));
  })) << errors;
  std::string environment = std::string(1, '\0') + fileText("/proc/" + started[1].str() + "/environ");
  ASSERT_GT(environment.size(), 1u);
  for (const char* name : {"GDK_GL=", "WEBKIT_DISABLE_DMABUF_RENDERER=", "WEBKIT_WEB_RENDER_DEVICE_FILE="})
    EXPECT_EQ(environment.find(std::string(1, '\0') + name), std::string::npos) << name;
}

}  // namespace
}  // namespace ombrel_desktop
