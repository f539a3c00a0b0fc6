// The ScreenCast portal and its PipeWire stream on a headless sway desktop,
// read by a probe program running as the desktop's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/wayland_session.hpp"

namespace ombrel::testing {
namespace {

// Runs the probe; once its stream is negotiated, paints the desktop's
// background `colour` (the compositor sends pictures when the screen changes).
nlohmann::json probe(WaylandSession& session, const std::vector<std::string>& options, const std::string& colour,
                     int* status) {
  std::vector<std::string> arguments{std::string(OMBREL_BIN_DIR) + "/../tests/screen-cast-probe", "--colour", colour};
  arguments.insert(arguments.end(), options.begin(), options.end());
  auto child = session.start(arguments);
  if (child->waitForStderr("negotiated", std::chrono::seconds(30)))
    session.run({"swaymsg", "output", session.outputName(), "bg", "#" + colour, "solid_color"});
  *status = child->waitExit(std::chrono::seconds(60)).value_or(-1);
  std::string out = child->stdoutText();
  auto parsed = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out << child->stderrText();
  return parsed;
}

TEST(ScreenCast, ReadsTheDesktopsPicturesAndChoosesAgainByToken) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  if (!WaylandSession::castsScreens()) GTEST_SKIP() << "scripts/setup.sh builds the tests' portal back-end";
  WaylandSession session;
  int status = -1;
  auto first = probe(session, {"--pictures", "2"}, "c03a2b", &status);
  ASSERT_EQ(status, 0) << first.dump() << session.logs();
  EXPECT_EQ(first.value("version", 0), 4);
  EXPECT_EQ(first.value("sources", 0), 1);
  EXPECT_EQ(first.value("width", 0), 1920);
  EXPECT_EQ(first.value("height", 0), 1080);
  EXPECT_GE(first.value("pictures", 0), 2);
  // The pixels are the desktop's, in the right byte order.
  EXPECT_EQ(first.value("centre", ""), "c03a2b") << first.dump();
  std::string token = first.value("restore_token", "");
  ASSERT_FALSE(token.empty()) << first.dump();

  // The token chooses the same screen again without asking.
  auto again = probe(session, {"--pictures", "1", "--token", token}, "35a04c", &status);
  EXPECT_EQ(status, 0) << again.dump();
  EXPECT_EQ(again.value("centre", ""), "35a04c") << again.dump();
  EXPECT_FALSE(again.value("restore_token", "").empty());
}

}  // namespace
}  // namespace ombrel::testing
