// The service program's "--display-selftest" on a private X server: the
// report line on standard output and the exit code, for the codecs the
// headset cannot take from Chromium (the default offer, H.265 first, as a
// user runs it; H.264 High) and without a display.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::XDisplay;

TEST(DisplaySelfTestProgram, ReportsOnStandardOutputWithItsExitCode) {
  XDisplay x(XDisplay::Options{1280, 720, false});
  struct Case {
    const char* what;
    std::string display;
    std::vector<std::string> arguments;
    int exit;
    json expected;
  };
  const Case cases[] = {
      {"the default offer", x.name(), {}, 0,
       {{"ok", true}, {"codec", "video/H265"}, {"width", 1280}, {"height", 720}, {"channel", true}, {"ended", true}}},
      {"H.264 High", x.name(), {"--display-codecs", "H264"}, 0, {{"ok", true}, {"codec", "video/H264"}}},
      {"no display", ":4242", {}, 2, {{"ok", false}, {"code", "no_display"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess::Options options;
    options.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--display-selftest", "3"};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.environment = {{"DISPLAY", c.display}};
    options.pipeStdin = false;
    ChildProcess service(options);
    ASSERT_EQ(service.waitExit(std::chrono::seconds(30)), c.exit) << service.stderrText();
    auto out = service.stdoutText();
    auto report = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << out;
    for (auto& [key, value] : c.expected.items()) EXPECT_EQ(report[key], value) << key << " in " << report;
    if (c.exit == 0) {
      EXPECT_GT(report["frames"].get<int>(), 0) << report;
      EXPECT_GT(report["frames_detached"].get<int>(), 0) << report;
    }
  }
}

}  // namespace
}  // namespace ombrel::display
