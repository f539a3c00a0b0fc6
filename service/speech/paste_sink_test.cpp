// The paste sink on a private X server: it takes the focus, takes a pasted
// text only when the clipboard changed after arming, takes a typed burst with
// direct capture, ends every wait (with the text, at its own time, or at a
// disarm), and gives the focus and the whole earlier clipboard back.
#include "service/speech/wispr_flow_test_support.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

class PasteCapture : public WisprFlowDesk {
 protected:
  void SetUp() override {
    WisprFlowDesk::SetUp();
    editor = std::to_string(display->xterm("editor"));
    display->run({"xdotool", "windowfocus", "--sync", editor});
    ASSERT_TRUE(eventually([&] { return focused() == editor; }));
  }
  std::optional<std::string> wait(double seconds) { return run(PasteSink::shared().waitForPaste(seconds)); }
  void key(const std::string& chord) { display->run({"xdotool", "key", chord}); }
  std::string panel() { return std::to_string(PasteSink::shared().window()); }
  std::string editor;
};

TEST_F(PasteCapture, APasteAfterTheClipboardChangedIsTakenAndEverythingIsGivenBack) {
  setClipboard("\x89PNG fake image bytes", "image/png");
  auto& sink = PasteSink::shared();
  sink.arm(true);
  ASSERT_TRUE(eventually([&] { return focused() == panel(); }));
  EXPECT_NE(std::string::npos, display->run({"xwininfo", "-id", panel()}).find("Width: 4"));

  key("ctrl+v");  // the clipboard has not changed since arming: not a dictation
  EXPECT_EQ(std::nullopt, wait(0.5));
  setClipboard("dictated words");
  key("ctrl+shift+v");  // only Control alone pastes
  EXPECT_EQ(std::nullopt, wait(0.5));
  // A paste ends every wait under way with its text.
  auto other = std::async(std::launch::async, [&] { return wait(30); });
  key("ctrl+v");
  EXPECT_EQ("dictated words", wait(5));
  EXPECT_EQ("dictated words", other.get());
  key("ctrl+v");  // a second paste changes nothing
  EXPECT_EQ("dictated words", wait(0));

  sink.disarm();
  EXPECT_TRUE(eventually([&] { return focused() == editor; }));
  // The earlier clipboard comes back whole, image and all.
  EXPECT_TRUE(eventually([&] { return clipboard("image/png") == "\x89PNG fake image bytes"; }, 5s));
  EXPECT_EQ(std::string::npos, clipboard("TARGETS").find("UTF8_STRING"));
}

TEST_F(PasteCapture, TypedTextCountsOnlyWithDirectCaptureAndWaitsEnd) {
  setClipboard("kept as it was");
  auto& sink = PasteSink::shared();
  sink.arm(false);
  ASSERT_TRUE(eventually([&] { return focused() == panel(); }));
  display->run({"xdotool", "type", "ignored"});
  EXPECT_EQ(std::nullopt, wait(0.8));
  sink.arm(true);  // armed again: the same capture, now taking typed text
  display->run({"xdotool", "type", "Hello world"});
  EXPECT_EQ("Hello world", wait(5));
  sink.disarm();
  EXPECT_TRUE(eventually([&] { return focused() == editor; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(PasteSink::kRestoreDelayMs + 300));
  EXPECT_EQ("kept as it was", clipboard());  // typed text never touches the clipboard

  // Waits at the same time end each at its own time; disarming ends them all at once.
  sink.arm(true);
  auto started = std::chrono::steady_clock::now();
  auto older = std::async(std::launch::async, [&] { return wait(30); });
  EXPECT_EQ(std::nullopt, wait(0.2));
  EXPECT_EQ(std::future_status::timeout, older.wait_for(0ms));
  auto pending = std::async(std::launch::async, [&] { return wait(30); });
  std::this_thread::sleep_for(200ms);
  sink.disarm();
  EXPECT_EQ(std::nullopt, pending.get());
  EXPECT_EQ(std::nullopt, older.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A wait that began disarmed ends at its time even when an arming follows.
  auto before = std::async(std::launch::async, [&] { return wait(0.5); });
  std::this_thread::sleep_for(100ms);
  sink.arm(true);
  EXPECT_EQ(std::future_status::ready, before.wait_for(10s));
  EXPECT_EQ(std::nullopt, before.get());
  sink.disarm();
  EXPECT_EQ(std::nullopt, wait(-1));  // disarmed, negative time: at once
}

}  // namespace
