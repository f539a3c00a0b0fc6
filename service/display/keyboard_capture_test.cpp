// Keyboard capture under a private X server: keys typed on the display go to
// a renewing headset and not to xterm, the toggle chord hands the keyboard
// back and forth, the keyboard returns when the renewals stop, the ghost
// shortcut reaches its owner, and a killed process leaves no grab behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "service/display/keyboard_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::XDisplay;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Headset {
  std::mutex lock;
  std::vector<json> messages;
  KeyboardCapture::Send send() {
    return [this](json m) {
      std::lock_guard guard(lock);
      messages.push_back(std::move(m));
    };
  }
  bool saw(const json& wanted, std::chrono::milliseconds timeout = 5s) {
    return eventually(
        [&] {
          std::lock_guard guard(lock);
          for (const auto& m : messages)
            if (m == wanted) return true;
          return false;
        },
        timeout);
  }
  std::optional<json> lastState() {
    std::lock_guard guard(lock);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if ((*it)["type"] == "state") return *it;
    return std::nullopt;
  }
};

class KeyboardCaptureTest : public ::testing::Test {
 protected:
  XDisplay x;
  testing::TempDir dir;
  std::string file = dir.path() + "/typed.txt";
  // Types a letter and Return (xdotool types a line feed as the Linefeed key, which xterm ignores).
  void typeLine(const std::string& letter) {
    x.run({"xdotool", "type", letter});
    x.run({"xdotool", "key", "Return"});
  }
  void SetUp() override {
    ::setenv("DISPLAY", x.name().c_str(), 1);
    auto id = x.xterm("typing", "stty -echo; cat > " + file, {"-geometry", "60x10+100+100"});
    x.run({"xdotool", "windowactivate", "--sync", std::to_string(id)});
  }
};

TEST_F(KeyboardCaptureTest, KeysGoToTheRenewingHeadsetAndComeBackWhenItStops) {
  Headset headset;
  static int connection, app;
  auto capture = KeyboardCapture::shared();
  std::atomic<bool> renewing{true};
  std::thread renewals([&] {
    while (renewing) {
      capture->request(true, &connection, headset.send());
      std::this_thread::sleep_for(1s);
    }
  });
  ASSERT_TRUE(headset.saw({{"type", "state"}, {"capturing", true}}));

  x.run({"xdotool", "type", "a"});
  EXPECT_TRUE(headset.saw({{"type", "key"}, {"usage", 4}, {"down", true}, {"repeat", false}, {"mods", json::array()}}));
  EXPECT_TRUE(headset.saw({{"type", "key"}, {"usage", 4}, {"down", false}, {"repeat", false}, {"mods", json::array()}}));

  // The ghost shortcut (Command-G as the desktop app names it) reaches the app.
  std::atomic<int> dismissed{0};
  capture->setGhostShortcut(std::make_pair(uint16_t(5), uint8_t(8)), &app, [&] { ++dismissed; });
  x.run({"xdotool", "key", "super+g"});
  EXPECT_TRUE(eventually([&] { return dismissed == 1; }));

  // The toggle chord hands the keyboard to the computer: typed keys reach xterm.
  x.run({"xdotool", "key", "ctrl+alt+super+k"});
  EXPECT_TRUE(headset.saw({{"type", "state"}, {"capturing", false}, {"reason", "paused"}}));
  typeLine("b");

  EXPECT_TRUE(eventually([&] { return readFile(file) == "b\n"; })) << readFile(file);
  x.run({"xdotool", "key", "ctrl+alt+super+k"});
  ASSERT_TRUE(eventually([&] { return headset.lastState() == json{{"type", "state"}, {"capturing", true}}; }));
  typeLine("c");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readFile(file), "b\n") << "captured keys never reach xterm";

  // No more renewals: the keyboard is the computer's again within 3 s.
  renewing = false;
  renewals.join();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(headset.saw({{"type", "state"}, {"capturing", false}}, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3500ms);
  typeLine("d");
  EXPECT_TRUE(eventually([&] { return readFile(file) == "b\nd\n"; })) << readFile(file);
  capture->disconnected(&connection);
  capture->disconnected(&app);
}

TEST_F(KeyboardCaptureTest, AKilledServiceLeavesTheKeyboardUsable) {
  testing::ChildProcess holder({{std::string(OMBREL_BIN_DIR) + "/../tests/keyboard-capture-holder"},
                                {{"DISPLAY", x.name()}},
                                false,
                                {}});
  ASSERT_TRUE(holder.waitForStdout("capturing"));
  typeLine("e");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readFile(file), "") << "the holder has the keyboard";
  holder.signal(SIGKILL);
  holder.waitExit();
  typeLine("f");
  EXPECT_TRUE(eventually([&] { return readFile(file) == "f\n"; })) << readFile(file);
}

}  // namespace
}  // namespace ombrel::display
