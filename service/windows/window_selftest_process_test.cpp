// The service program's "--window-selftest" on a private X server: its one
// report line on standard output and its exit code, with test windows (the
// replacement partway included; at the least frame rate in H.265 too, whose
// windows keep to it) and with real windows, too few of them too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::ChildProcess;
using ombrel::testing::XDisplay;

TEST(WindowSelfTestProgram, ReportsOnStandardOutputWithItsExitCode) {
  XDisplay x(XDisplay::Options{1024, 768, false});
  x.xterm("only window");
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exit;
    json expected;
    double mostFps = 0;  // every window's rate at most (0: not looked at)
  };
  const Case cases[] = {
      {"two scrolling test windows, one replaced", {"--window-selftest", "3.5", "--window-codecs", "H264", "--window-size", "640x400"},
       0, {{"ok", true}, {"count", 2}, {"closed", 3}, {"source", "scrolling pattern"}, {"seconds", 3.5}}},
      {"5 frames a second in H.265: the replacement streams too",
       {"--window-selftest", "4", "--window-fps", "0", "--window-unfocused-fps", "500", "--window-codecs", "H265"},
       0, {{"ok", true}, {"count", 2}, {"closed", 3}, {"source", "scrolling pattern"}}, 7.5},
      {"one still window: no replacement", {"--window-selftest", "2", "--window-count", "1", "--window-still"},
       0, {{"ok", true}, {"count", 1}, {"closed", 1}, {"source", "still pattern"}}},
      {"the real window", {"--window-selftest", "2", "--window-count", "1", "--window-real", "--window-codecs", "h264"},
       0, {{"ok", true}, {"count", 1}, {"source", "windows"}}},
      {"too few real windows", {"--window-selftest", "2", "--window-real"},
       1, {{"ok", false}, {"code", "no_windows"}, {"message", "only 1 windows on screen"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess::Options options;
    options.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service"};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.environment = {{"DISPLAY", x.name()}};
    options.pipeStdin = false;
    ChildProcess service(options);
    ASSERT_EQ(service.waitExit(std::chrono::seconds(60)), c.exit) << service.stderrText() << service.stdoutText();
    auto out = service.stdoutText();
    auto report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    for (auto& [key, value] : c.expected.items()) EXPECT_EQ(report[key], value) << key << " in " << report;
    if (c.exit != 0) {
      EXPECT_EQ(3u, report.size()) << report;
      continue;
    }
    ASSERT_EQ(report["count"], report["windows"].size()) << report;
    for (auto& window : report["windows"]) {
      EXPECT_GT(window["frames"].get<int>(), 0) << window;
      if (c.mostFps > 0) {
        EXPECT_LE(window["fps"].get<double>(), c.mostFps) << window;
      }
      EXPECT_TRUE(window.contains("mid") && window.contains("encoder") && window.contains("decoder")) << window;
    }
  }
}

}  // namespace
}  // namespace ombrel::windows
