// Input to one shared window on a private X display with a window manager:
// keys are refused with one notice while another window is active, a click
// makes the shared window active, and then typed text reaches it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/x11/top_windows.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::windows {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::testing::readTextFile;
using ombrel::testing::XDisplay;
using testing::SentMessages;
using namespace std::chrono_literals;

TEST(WindowInput, KeysWaitForTheWindowToBeActiveAndAClickMakesItSo) {
  XDisplay x(XDisplay::Options{1024, 768, true});
  auto folder = std::filesystem::temp_directory_path() / ("window-input-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  auto typed = (folder / "typed").string();
  uint32_t shared = static_cast<uint32_t>(x.xterm("typing", "cat > '" + typed + "'", {"-geometry", "60x10+0+0"}));
  uint32_t other = static_cast<uint32_t>(x.xterm("other", "", {"-geometry", "60x10+500+400"}));
  x11::Connection xc(x.name());
  ASSERT_TRUE(eventually([&] { return x11::activeWindow(xc) == other; }, 10s));

  SentMessages sent;
  WindowShareSession::Settings settings;
  settings.display = x.name();
  auto session = WindowShareSession::create("input", std::ref(sent), settings);
  testing::SessionEnd end(session);
  session->handle({{"type", "window_open"}, {"window", shared}, {"codecs", {"H264"}}});
  ASSERT_TRUE(sent.waitType("window_opened")) << json(sent.all()).dump();
  auto input = [&](json event) { session->handle({{"type", "window_input"}, {"window", shared}, {"input", event}}); };

  // Not the active window: keys are dropped with one notice for the run, key ups give none.
  input({{"type", "text"}, {"text", "lost\n"}});
  input({{"type", "key"}, {"key", "a"}});
  input({{"type", "hid_key"}, {"usage", 4}, {"down", false}});
  auto notice = sent.waitType("window_input_notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ((json{{"type", "window_input_notice"}, {"window", shared},
                  {"message", "Select this window on your computer to type in it from the headset."}}),
            *notice);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, sent.ofType("window_input_notice").size());

  // A click inside it makes it the active window; then text reaches it.
  input({{"type", "pointer_click"}, {"u", 0.5}, {"v", 0.5}});
  ASSERT_TRUE(eventually([&] { return x11::activeWindow(xc) == shared; }, 30s));
  input({{"type", "text"}, {"text", "hello\n"}});
  EXPECT_TRUE(eventually([&] { return readTextFile(typed) == "hello\n"; }, 30s)) << readTextFile(typed);
  EXPECT_EQ(1u, sent.ofType("window_input_notice").size());

  // Refused again after another window took the focus: a new notice.
  x11::activate(xc, other);
  ASSERT_TRUE(eventually([&] { return x11::activeWindow(xc) == other; }, 30s));
  input({{"type", "key"}, {"key", "b"}});
  EXPECT_TRUE(eventually([&] { return sent.ofType("window_input_notice").size() == 2; }));
  EXPECT_EQ("hello\n", readTextFile(typed));
  session->close();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ombrel::windows
