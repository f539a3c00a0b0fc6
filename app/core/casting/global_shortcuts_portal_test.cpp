// Global shortcuts on a Wayland desktop: Debian 12's desktop portal (1.16)
// answers for its screen casts but has no global shortcuts, so Ghost Cast's
// shortcut is unavailable there. The session bus takes only its own user's
// connections: the portal is asked by this test program run again as that user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/core/casting/global_shortcuts_portal.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel_desktop::macos {
namespace {

using ombrel::testing::ScopedEnvironment;
using ombrel::testing::WaylandSession;

TEST(GlobalShortcutsPortal, DebiansPortalHasNone) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto asker = session.start({self, "--gtest_filter=GlobalShortcutsPortal.AskedInTheSession"},
                             {{"OMBREL_PORTAL_ASKER", "1"}});
  auto status = asker->waitExit(std::chrono::seconds(60));
  std::string out = asker->stdoutText();
  EXPECT_EQ(status, 0) << out << asker->stderrText();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Run by the test above, as the session's user.
TEST(GlobalShortcutsPortal, AskedInTheSession) {
  if (!std::getenv("OMBREL_PORTAL_ASKER")) GTEST_SKIP() << "run by DebiansPortalHasNone";
  // The portal is there and answers for what it has.
  EXPECT_EQ(portal_interface_version("org.freedesktop.portal.ScreenCast"), 4u);
  EXPECT_EQ(global_shortcuts_portal_version(), std::nullopt);
}

TEST(GlobalShortcutsPortal, NoSessionBusMeansNone) {
  ScopedEnvironment environment(std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
  EXPECT_EQ(global_shortcuts_portal_version(), std::nullopt);
}

}  // namespace
}  // namespace ombrel_desktop::macos
