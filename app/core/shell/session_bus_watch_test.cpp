// The session bus watch starts beside the shell's first web context: GLib's
// types that both need are registered before the watch's thread runs, so
// neither waits for the other for good.
#include "app/core/shell/session_bus_watch.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

namespace {

using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;

// Each start is a process of its own: a type, once registered, stays so.
TEST(SessionBusWatch, StartsBesideTheFirstWebContextWithoutADeadlock) {
  if (ombrel::testing::XDisplay::which("Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  ombrel::testing::XDisplay display;
  for (int start = 0; start < 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    ChildProcess probe({.arguments = {std::string(OMBREL_BIN_DIR) + "/../tests/session-bus-start-probe"},
                        .environment = {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(ombrel::testing::freePort())},
                                        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                        {"NO_AT_BRIDGE", "1"},
                                        {"DISPLAY", display.name()}},
                        .pipeStdin = false,
                        .inChild = {}});
    auto exit = probe.waitExit(60s);
    if (!exit) probe.signal(SIGKILL);
    ASSERT_EQ(exit, std::optional<int>(0)) << "the start did not get through\n" << probe.stderrText();
    EXPECT_EQ(probe.stdoutText(), "started\n");
  }
}

}  // namespace
