// Keyboard capture under a private X server: keys typed on the display go to
// a renewing headset and not to xterm, the toggle chord hands the keyboard
// back and forth, the keyboard returns when the renewals stop, the ghost
// shortcut reaches its owner, and a killed process leaves no grab behind.
// The watchdog lets go when the capture thread stalls or the parent process
// ends, and a paused headset that disconnects gives the keyboard back at once.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "service/display/keyboard_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::XDisplay;

using testing::readTextFile;

struct Headset {
  std::mutex lock;
  std::vector<json> messages;
  KeyboardCapture::Send send() {
    return [this](json m) {
      std::lock_guard guard(lock);
      messages.push_back(std::move(m));
    };
  }
  bool saw(const json& wanted, std::chrono::milliseconds timeout = 30s) {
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

// A headset that renews its request every half second until stopped.
class Renewals {
 public:
  Renewals(KeyboardCapture& capture, const void* connection, Headset& headset)
      : thread_([this, &capture, connection, &headset] {
          while (renewing_) {
            capture.request(true, connection, headset.send());
            std::this_thread::sleep_for(500ms);
          }
        }) {}
  ~Renewals() { stop(); }
  void stop() {
    renewing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> renewing_{true};
  std::thread thread_;
};

bool keyboardGrabbed() {
  std::lock_guard guard(KeyboardCapture::stateLock());
  return KeyboardCapture::state().grabbing != nullptr;
}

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
  Renewals renewals(*capture, &connection, headset);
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

  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "b\n"; })) << readTextFile(file);
  x.run({"xdotool", "key", "ctrl+alt+super+k"});
  ASSERT_TRUE(eventually([&] { return headset.lastState() == json{{"type", "state"}, {"capturing", true}}; }));
  typeLine("c");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readTextFile(file), "b\n") << "captured keys never reach xterm";

  // No more renewals: the keyboard is the computer's again within 3 s.
  renewals.stop();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(headset.saw({{"type", "state"}, {"capturing", false}}, 6s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3500ms);
  typeLine("d");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "b\nd\n"; })) << readTextFile(file);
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
  EXPECT_EQ(readTextFile(file), "") << "the holder has the keyboard";
  holder.signal(SIGKILL);
  holder.waitExit();
  typeLine("f");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "f\n"; })) << readTextFile(file);
}

TEST_F(KeyboardCaptureTest, APausedHeadsetThatDisconnectsGetsReleaseAndTheKeyboardComesBackAtOnce) {
  Headset headset;
  static int connection;
  auto capture = KeyboardCapture::shared();
  Renewals renewals(*capture, &connection, headset);
  ASSERT_TRUE(headset.saw({{"type", "state"}, {"capturing", true}}));

  // A key held down on the headset, then the keyboard handed to the computer.
  x.run({"xdotool", "keydown", "a"});
  ASSERT_TRUE(headset.saw({{"type", "key"}, {"usage", 4}, {"down", true}, {"repeat", false}, {"mods", json::array()}}));
  x.run({"xdotool", "key", "ctrl+alt+super+k"});
  ASSERT_TRUE(headset.saw({{"type", "state"}, {"capturing", false}, {"reason", "paused"}}));

  renewals.stop();
  capture->disconnected(&connection);
  EXPECT_TRUE(headset.saw({{"type", "release"}}));
  EXPECT_TRUE(eventually([] { return !keyboardGrabbed(); }, 1s)) << "no waiting for the lease";
  x.run({"xdotool", "keyup", "a"});
  typeLine("h");
  EXPECT_TRUE(eventually([&] {
    auto text = readTextFile(file);
    return text.size() >= 2 && text.ends_with("h\n");
  })) << readTextFile(file);
}

// Blocks the capture thread for as long as the test wants: the last copy of
// a headset's send function goes away there when another headset takes over.
struct Stall {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, open = false;
  void block() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::string(name) != "ombrel.keyboard") return;
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
  }
  void let() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

TEST_F(KeyboardCaptureTest, AStalledCaptureThreadLetsGoOfTheKeyboard) {
  Headset first, second;
  static int firstConnection, secondConnection;
  auto capture = KeyboardCapture::shared();
  auto stall = std::make_shared<Stall>();
  std::weak_ptr<int> token;
  {
    std::shared_ptr<int> held(new int(0), [stall](int* p) {
      delete p;
      stall->block();
    });
    token = held;
    capture->request(true, &firstConnection, [&first, held](json m) {
      std::lock_guard guard(first.lock);
      first.messages.push_back(std::move(m));
    });
  }
  ASSERT_TRUE(first.saw({{"type", "state"}, {"capturing", true}}));
  // Only the capture thread's copy of the first send function is left.
  ASSERT_TRUE(eventually([&] { return token.use_count() == 1; }));
  capture->request(true, &secondConnection, second.send());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(stall->lock);
    return stall->entered;
  }));

  // The capture thread is stuck; only the watchdog can let go.
  auto stuck = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([] { return !keyboardGrabbed(); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - stuck, 3s);
  typeLine("g");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "g\n"; })) << readTextFile(file);

  // Once it runs again, the headset hears why, and the keyboard is not taken straight back.
  stall->let();
  EXPECT_TRUE(eventually([&] {
    return second.lastState() == json{{"type", "state"}, {"capturing", false}, {"reason", "unavailable"}};
  }));
  capture->request(true, &secondConnection, second.send());
  typeLine("i");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "g\ni\n"; })) << readTextFile(file);
  capture->disconnected(&secondConnection);
}

TEST_F(KeyboardCaptureTest, TheKeyboardIsLetGoWhenTheParentProcessEnds) {
  std::string holderPath = std::string(OMBREL_BIN_DIR) + "/../tests/keyboard-capture-holder";
  testing::ChildProcess parent({{"/bin/sh", "-c", "\"$0\" --watch-parent & wait", holderPath},
                                {{"DISPLAY", x.name()}},
                                false,
                                {}});
  auto pidLine = parent.waitForStdout("pid ");
  ASSERT_TRUE(pidLine);
  pid_t holder = std::stoi(pidLine->substr(pidLine->find("pid ") + 4));
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{holder};
  ASSERT_TRUE(parent.waitForStdout("capturing"));

  parent.signal(SIGKILL);
  ASSERT_TRUE(parent.waitForStdout("parent gone"));
  EXPECT_EQ(::kill(holder, 0), 0) << "the holder still runs: the watchdog let go, not its end";
  typeLine("j");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "j\n"; })) << readTextFile(file);
}

TEST_F(KeyboardCaptureTest, AWaylandSessionReportsCaptureUnavailableAndTakesNoKeys) {
  // XWayland's display is there, but it is not the desktop's keyboard.
  testing::ScopedEnvironment wayland({{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "wayland"}});
  Headset headset;
  static int connection;
  auto capture = KeyboardCapture::shared();
  capture->request(true, &connection, headset.send());
  EXPECT_TRUE(headset.saw({{"type", "state"}, {"capturing", false}, {"reason", "unavailable"}}));
  EXPECT_FALSE(keyboardGrabbed());
  typeLine("w");
  EXPECT_TRUE(eventually([&] { return readTextFile(file) == "w\n"; })) << readTextFile(file);
  capture->disconnected(&connection);
}

}  // namespace
}  // namespace ombrel::display
