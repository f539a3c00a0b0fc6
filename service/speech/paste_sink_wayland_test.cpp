// The paste sink in a Wayland session (a private headless sway): the
// dictated text is the first one to reach the compositor's clipboard after
// arming; the earlier clipboard comes back whole. Through data control no
// window of ours takes the focus; through the focus window (forced here, as on
// a compositor without data control) that window holds it while armed.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/wayland/focus_clipboard.hpp"
#include "platform/wayland/virtual_input.hpp"
#include "service/speech/paste_sink.hpp"
#include "service/speech/speech_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::speech {
namespace {

using ombrel::testing::eventually;
using ombrel::testing::ScopedEnvironment;
using ombrel::testing::WaylandSession;
using namespace std::chrono_literals;

// The road to the compositor's clipboard.
enum class Road { dataControl, focusWindow };

class PasteCaptureOnWayland : public ::testing::TestWithParam<Road> {};

TEST_P(PasteCaptureOnWayland, TheNextClipboardTextIsTakenAndTheEarlierClipboardComesBack) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  auto variables = session.environment();
  bool window = GetParam() == Road::focusWindow;
  if (window) variables["OMBREL_WAYLAND_CLIPBOARD"] = "window";
  ScopedEnvironment environment(variables);
  // The window gets the focus only from a seat with a keyboard, which the
  // headless compositor lacks.
  std::unique_ptr<wayland::Connection> keyboardConnection;
  std::unique_ptr<wayland::VirtualInput> keyboard;
  if (window) {
    keyboardConnection = std::make_unique<wayland::Connection>();
    keyboard = std::make_unique<wayland::VirtualInput>(*keyboardConnection);
  }
  auto windowUp = [&] {
    return session.run({"swaymsg", "-t", "get_tree"}).find(wayland::FocusClipboard::kTitle) != std::string::npos;
  };
  auto copy = [&](const std::string& text, const std::string& type = "text/plain;charset=utf-8") {
    auto copier = session.start({"wl-copy", "--type", type, text});
    copier->waitExit(10s);  // it serves the clipboard from the background
  };
  auto paste = [&](const std::string& type) { return session.run({"wl-paste", "--no-newline", "--type", type}); };
  copy("\x89PNG fake image bytes", "image/png");
  ASSERT_TRUE(eventually([&] { return paste("image/png") == "\x89PNG fake image bytes"; }));

  auto& sink = PasteSink::shared();
  sink.arm(true);
  EXPECT_EQ(windowUp(), window) << "the window is up while armed, on its road alone";
  // Nothing new on the clipboard: no text.
  EXPECT_EQ(std::nullopt, testing::run(sink.waitForPaste(0.5)));
  copy("dictated words");
  EXPECT_EQ("dictated words", testing::run(sink.waitForPaste(10)));
  copy("a later copy");  // only the first change counts
  EXPECT_EQ("dictated words", testing::run(sink.waitForPaste(0)));
  sink.disarm();
  EXPECT_TRUE(eventually([&] { return !windowUp(); }));
  // The later copy replaced the dictated text: it stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(PasteSink::kRestoreDelayMs + 300));
  EXPECT_EQ("a later copy", paste("text/plain"));

  // A second round: the dictated text is still the clipboard when disarmed, so
  // the earlier clipboard comes back.
  sink.arm(true);
  copy("second dictation");
  EXPECT_EQ("second dictation", testing::run(sink.waitForPaste(10)));
  sink.disarm();
  EXPECT_TRUE(eventually([&] { return paste("text/plain") == "a later copy"; }, 10s)) << paste("text/plain");
  EXPECT_TRUE(eventually([&] { return !windowUp(); }));
}

INSTANTIATE_TEST_SUITE_P(Roads, PasteCaptureOnWayland, ::testing::Values(Road::dataControl, Road::focusWindow),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::dataControl ? "DataControl" : "FocusWindow";
                         });

}  // namespace
}  // namespace ombrel::speech
