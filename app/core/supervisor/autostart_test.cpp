// Which autostart entries start the app at login: found by what they run,
// under any file name, in the folder XDG_CONFIG_HOME names.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/supervisor/autostart.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrel_desktop::autostart {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, AnEntryCountsByTheProgramItStarts) {
  struct Case {
    const char* what;
    std::string file, text;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the app's own name", "dev.brevant.ombrel.desktop.desktop", "Exec=ombrel-desktop\n", true},
      {"another name, a path", "ombrel.desktop", "Type=Application\nExec=/opt/Ombrel/ombrel-desktop --no-display-service\n", true},
      {"a quoted path", "o.desktop", "Exec=\"/home/me/My Apps/ombrel-desktop\"\n", true},
      {"through env", "o.desktop", "Exec=env GDK_BACKEND=x11 ombrel-desktop\n", true},
      {"another program", "o.desktop", "Exec=ombrel-desktop-service\n", false},
      {"the name only as an argument", "o.desktop", "Exec=xterm -e ombrel-desktop\n", false},
      {"hidden (deleted by the user)", "o.desktop", "Exec=ombrel-desktop\nHidden=true\n", false},
      {"turned off in GNOME", "o.desktop", "Exec=ombrel-desktop\nX-GNOME-Autostart-enabled=false\n", false},
      {"no Exec", "dev.brevant.ombrel.desktop.desktop", "Type=Application\n", false},
      {"not a desktop entry file", "ombrel-desktop.sh", "Exec=ombrel-desktop\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ombrel::testing::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "autostart";
    fs::create_directories(folder);
    std::ofstream(folder / "other.desktop") << "[Desktop Entry]\nExec=firefox\n";
    std::ofstream(folder / c.file) << "[Desktop Entry]\nName=Ombrel Desktop\n" << c.text;
    auto found = entry_for(folder, "ombrel-desktop");
    EXPECT_EQ(found.has_value(), c.starts);
    if (found) {
      EXPECT_EQ(found->filename(), c.file);
    }
  }
  EXPECT_FALSE(entry_for("/nonexistent/autostart", "ombrel-desktop"));
}

TEST(Autostart, TheFolderFollowsXdgConfigHome) {
  std::optional<std::string> saved;
  if (const char* value = std::getenv("XDG_CONFIG_HOME")) saved = value;
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(folder(), fs::path("/elsewhere/config/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(folder(), ombrel::homeDirectory() / ".config/autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(folder(), ombrel::homeDirectory() / ".config/autostart");
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace ombrel_desktop::autostart
