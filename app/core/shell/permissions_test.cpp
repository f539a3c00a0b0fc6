#include <gtest/gtest.h>

#include <fstream>

#include "app/core/shell/permissions.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::permissions {
namespace {

TEST(Permissions, SettingsOpenThroughTheOpenerWithThePanesAddress) {
  ombrel::testing::TempDir dir;
  std::string opener = dir.path() + "/opener";
  std::string calls = dir.path() + "/calls";
  // A stand-in for xdg-open: records its argument, fails for one address.
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> " << calls << "\ncase \"$1\" in *network) exit 4;; esac\nexit 0\n";
  ::chmod(opener.c_str(), 0755);
  struct Case {
    std::string pane;
    std::optional<std::string> failure;
  };
  std::vector<Case> cases = {
      {"bluetooth", std::nullopt},
      {"screen-recording", std::nullopt},
      {"accessibility", std::nullopt},
      {"local-network", "open exited with 4"},
      {"Bluetooth", "unknown permission Bluetooth"},
      {"camera", "unknown permission camera"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_settings(c.pane, opener), c.failure) << c.pane;
    EXPECT_EQ(request_permission(c.pane, opener), c.failure) << c.pane;
  }
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Known panes ran the opener twice each (open, then request); unknown ones never.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], *settings_address("bluetooth"));
  EXPECT_EQ(lines[6], *settings_address("local-network"));
  // An opener that cannot run gives the system's reason.
  EXPECT_EQ(open_settings("bluetooth", dir.path() + "/missing"), std::optional<std::string>("No such file or directory"));
}

}  // namespace
}  // namespace ombrel_desktop::permissions
