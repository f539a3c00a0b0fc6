// The private Wayland desktop that tests of capture and input run on.
#include <gtest/gtest.h>

#include "tests/support/wayland_session.hpp"

namespace ombrel::testing {
namespace {

TEST(WaylandSession, OffersTheScreenCastPortal) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  int status = 0;
  std::string version = session.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                                     "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                                     "string:org.freedesktop.portal.ScreenCast", "string:version"},
                                    &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(version.find("uint32 4"), std::string::npos) << version;
  std::string outputs = session.run({"swaymsg", "-r", "-t", "get_outputs"});
  EXPECT_NE(outputs.find("\"HEADLESS-1\""), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("\"height\": 1080"), std::string::npos) << outputs;
}

}  // namespace
}  // namespace ombrel::testing
