// The paste sink in a Wayland session (a private headless sway): no program
// gets the focus there, so the dictated text is the first one to reach the
// compositor's clipboard after arming; the earlier clipboard comes back whole.
#include <gtest/gtest.h>

#include <filesystem>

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

TEST(PasteCaptureOnWayland, TheNextClipboardTextIsTakenAndTheEarlierClipboardComesBack) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  ScopedEnvironment environment(session.environment());
  auto copy = [&](const std::string& text, const std::string& type = "text/plain;charset=utf-8") {
    auto copier = session.start({"wl-copy", "--type", type, text});
    copier->waitExit(10s);  // it serves the clipboard from the background
  };
  auto paste = [&](const std::string& type) { return session.run({"wl-paste", "--no-newline", "--type", type}); };
  copy("\x89PNG fake image bytes", "image/png");
  ASSERT_TRUE(eventually([&] { return paste("image/png") == "\x89PNG fake image bytes"; }));

  auto& sink = PasteSink::shared();
  sink.arm(true);
  // Nothing new on the clipboard: no text.
  EXPECT_EQ(std::nullopt, testing::run(sink.waitForPaste(0.5)));
  copy("dictated words");
  EXPECT_EQ("dictated words", testing::run(sink.waitForPaste(10)));
  copy("a later copy");  // only the first change counts
  EXPECT_EQ("dictated words", testing::run(sink.waitForPaste(0)));
  sink.disarm();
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
}

}  // namespace
}  // namespace ombrel::speech
