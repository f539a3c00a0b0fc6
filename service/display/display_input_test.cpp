// Remote input on a private X server: the pointer lands where xdotool says,
// text and keys reach xterm; held keys, cursor ownership and window targets.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "service/display/cursor_ownership.hpp"
#include "service/display/display_focus.hpp"
#include "service/display/display_input.hpp"
#include "service/display/display_keyboard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::XDisplay;

using testing::readTextFile;

class DisplayInputTest : public ::testing::Test {
 protected:
  XDisplay x{XDisplay::Options{1024, 768, true}};
  testing::TempDir dir;
  std::shared_ptr<DisplayCursorOwnership> cursor = std::make_shared<DisplayCursorOwnership>([] {});
  bool watching = cursor->startMonitoring(x.name());
  DisplayInput input{cursor, x.name()};

  std::string mouse() { return x.run({"xdotool", "getmouselocation"}); }
  // An xterm that writes what it is typed to a file, with the keyboard focus.
  std::string typingTarget() {
    std::string file = dir.path() + "/typed.txt";
    auto id = x.xterm("typing", "stty -echo; cat > " + file, {"-geometry", "60x10+100+100"});
    x.run({"xdotool", "windowactivate", "--sync", std::to_string(id)});
    return file;
  }
};

TEST_F(DisplayInputTest, PointerMessagesMoveThePointerWhereTheyPoint) {
  struct Case {
    double u, v;
    const char* expected;
  } cases[] = {
      {0.25, 0.5, "x:256 y:384"},
      {-0.5, 2, "x:0 y:767"},
      {1, 1, "x:1023 y:767"},
  };
  ASSERT_TRUE(watching);
  for (const auto& c : cases) {
    input.handle({{"type", "pointer"}, {"u", c.u}, {"v", c.v}});
    input.drain();
    EXPECT_TRUE(eventually([&] { return mouse().find(c.expected) == 0; }, 30s)) << c.expected << " got " << mouse();
  }
  // Messages without a usable point do nothing.
  input.handle({{"type", "hover"}, {"u", "0.1"}, {"v", 0.1}});
  input.handle({{"type", "hover"}, {"u", 0.1}});
  input.drain();
  EXPECT_EQ(mouse().find("x:1023 y:767"), 0u);
  // Neither our injected input nor xdotool's (both synthesized) takes the pointer from the headset.
  x.run({"xdotool", "mousemove", "10", "10", "click", "1"});
  input.handle({{"type", "pointer"}, {"u", 0.7}, {"v", 0.7}, {"action", "down"}});
  input.handle({{"type", "pointer"}, {"u", 0.7}, {"v", 0.7}, {"action", "up"}});
  input.drain();
  x.run({"xdotool", "getmouselocation"});  // a round trip after the raw events went out
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cursor->owner());
}

TEST_F(DisplayInputTest, TextAndKeysReachTheTerminal) {
  std::string file = typingTarget();
  input.handle({{"type", "text"}, {"text", "Hello, World! ~|\"{x}\nsecond"}});
  input.handle({{"type", "key"}, {"key", "enter"}});
  // HID usages: a held with two repeats, Shift+b, Return.
  struct Hid {
    int usage;
    bool down, repeat;
  };
  for (auto [usage, down, repeat] : std::vector<Hid>{{4, true, false},
                                                     {4, true, true},
                                                     {4, true, true},
                                                     {4, false, false},
                                                     {225, true, false},
                                                     {5, true, false},
                                                     {5, false, false},
                                                     {225, false, false},
                                                     {40, true, false},
                                                     {40, false, false}})
    input.handle({{"type", "hid_key"}, {"usage", usage}, {"down", down}, {"repeat", repeat}});
  // "key" with modifiers; the letter's case does not matter, shift comes from the modifiers.
  input.handle({{"type", "key"}, {"key", "Q"}, {"modifiers", {"SHIFT"}}});
  input.handle({{"type", "key"}, {"key", "q"}});
  input.handle({{"type", "key"}, {"key", "f13"}});  // unknown: nothing
  input.handle({{"type", "hid_key"}, {"usage", 40}});  // no "down": ignored
  input.handle({{"type", "key"}, {"key", "return"}});
  input.drain();
  ASSERT_TRUE(eventually([&] { return readTextFile(file) == "Hello, World! ~|\"{x}\nsecond\naaaB\nQq\n"; }, 30s))
      << "typed: [" << readTextFile(file) << "]";
}

TEST_F(DisplayInputTest, AClickIntoAWindowThatNamesNoProcessIsNotReportedAsLeftBehind) {
  // An active window without _NET_WM_PID: clicking into it brings nothing
  // forward and says nothing about "pid 0".
  auto id = x.xterm("no pid", "", {"-geometry", "40x10+100+100"});
  x.run({"xprop", "-id", std::to_string(id), "-remove", "_NET_WM_PID"});
  x.run({"xdotool", "windowactivate", "--sync", std::to_string(id)});
  ASSERT_NE(x.run({"xprop", "-id", std::to_string(id), "_NET_WM_PID"}).find("not found"), std::string::npos);
  ::testing::internal::CaptureStderr();
  for (const char* action : {"down", "up"})
    input.handle({{"type", "pointer"}, {"u", 150.0 / 1023}, {"v", 130.0 / 767}, {"action", action}});
  input.drain();
  // The check runs a short grace after the click.
  std::this_thread::sleep_for(std::chrono::duration<double>(focus::kGraceSeconds) + 500ms);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("stayed behind"), std::string::npos) << log;
}

TEST_F(DisplayInputTest, HeldKeysAreReleasedAtStop) {
  std::string file = typingTarget();
  input.handle({{"type", "hid_key"}, {"usage", 225}, {"down", true}});  // shift stays down
  input.handle({{"type", "hid_key"}, {"usage", 4}, {"down", true}});
  input.releaseAll();
  input.handle({{"type", "text"}, {"text", "b\n"}});
  input.drain();
  ASSERT_TRUE(eventually([&] { return readTextFile(file) == "Ab\n"; }, 30s)) << "typed: [" << readTextFile(file) << "]";
}

TEST_F(DisplayInputTest, AStalledServerNeverHoldsUpTheSender) {
  input.handle({{"type", "pointer"}, {"u", 0.5}, {"v", 0.5}});
  input.drain();
  ::kill(x.serverPid(), SIGSTOP);
  // Far more messages than the queue holds: the sender goes on, the rest are dropped.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20000; ++i) input.handle({{"type", "text"}, {"text", std::string(200, 'a')}});
  });
  bool finished = sending.wait_for(20s) == std::future_status::ready;
  ::kill(x.serverPid(), SIGCONT);
  EXPECT_TRUE(finished);
  input.drain();
}

struct Post {
  uint8_t code;
  bool down, repeat;
  friend bool operator==(const Post&, const Post&) = default;
};

TEST(DisplayKeyboard, HeldKeysRepeatsAndRemapping) {
  std::vector<Post> posts;
  DisplayKeyboard::Remapping remap;
  DisplayKeyboard k([&](uint8_t c, bool d, bool r) { posts.push_back({c, d, r}); }, false, [&] { return remap; });

  k.key(4, true, false);
  k.key(4, true, false);  // a second down without repeat: ignored
  k.key(4, true, true);
  k.key(4, false, false);
  k.key(225, true, false);
  k.key(225, true, true);  // modifiers do not repeat
  k.key(9999, true, false);  // unknown usage
  k.key(6, true, true);  // a repeat of a key not held
  k.key(6, false, false);  // an up of a key not held
  EXPECT_EQ(posts, (std::vector<Post>{{38, true, false}, {38, true, true}, {38, false, false}, {50, true, false}}));
  posts.clear();

  // Caps Lock as left Control; the later of two entries wins; off-page targets drop the key.
  remap = {{0x700000039, 0x7000000E1}, {0x700000039, 0x7000000E0}, {0x700000004, 0xFF00000003}};
  k.key(57, true, false);
  k.key(4, true, false);
  // The mapping changes before the up: the up still releases what went down.
  remap.clear();
  k.key(57, false, false);
  EXPECT_EQ(posts, (std::vector<Post>{{37, true, false}, {37, false, false}}));
  posts.clear();

  // Display mode: Caps Lock toggles the display's lock with one press and release; its up does nothing.
  k.key(57, true, false);
  k.key(57, false, false);
  EXPECT_EQ(posts, (std::vector<Post>{{66, true, false}, {66, false, false}}));
  posts.clear();

  // Release everything: ordinary keys before the modifiers.
  k.key(227, true, false);
  k.key(6, true, false);
  posts.clear();
  k.releaseAll();
  EXPECT_EQ(posts, (std::vector<Post>{{54, false, false}, {50, false, false}, {133, false, false}}));
  EXPECT_TRUE(k.held().empty());

  // Window mode keeps Caps Lock to itself.
  DisplayKeyboard local([&](uint8_t c, bool d, bool r) { posts.push_back({c, d, r}); }, true);
  posts.clear();
  local.key(57, true, false);
  EXPECT_TRUE(local.capsLockOn());
  local.key(57, false, false);
  local.key(57, true, false);
  EXPECT_FALSE(local.capsLockOn());
  local.key(57, true, false);
  local.releaseAll();
  EXPECT_TRUE(posts.empty());
}

TEST(CursorOwnership, RealActivityTakesThePointerAndTheHeadsetTakesItBack) {
  int changes = 0;
  DisplayCursorOwnership o([&] { ++changes; });
  o.deviceActivity("Virtual core XTEST pointer", true, true, true);  // synthesized
  o.deviceActivity("Touchpad", false, false, false);  // no movement
  EXPECT_FALSE(o.owner());
  EXPECT_EQ(changes, 0);
  o.deviceActivity("Touchpad", false, true, false);
  o.deviceActivity("Touchpad", false, true, false);
  EXPECT_EQ(o.owner(), std::string("Mac pointer"));
  EXPECT_EQ(changes, 1);
  o.deviceActivity("Logitech USB Receiver", false, true, true);  // an external mouse takes it
  EXPECT_EQ(o.owner(), std::string("Logitech USB Receiver"));
  o.deviceActivity("Touchpad", false, true, false);  // keeps the mouse's name
  o.deviceActivity("", false, true, true);
  EXPECT_EQ(o.owner(), std::string("External mouse"));
  EXPECT_EQ(changes, 3);
  EXPECT_TRUE(o.take());
  EXPECT_FALSE(o.take());
  EXPECT_EQ(changes, 4);
}

TEST(DisplayFocus, TheWindowUnderAPoint) {
  using x11::TopWindow;
  auto window = [](uint32_t id, int layer, double alpha, x11::Rect r) {
    TopWindow w;
    w.id = id;
    w.pid = static_cast<int32_t>(id * 10);
    w.layer = layer;
    w.alpha = alpha;
    w.onScreen = true;
    w.bounds = r;
    return w;
  };
  std::vector<TopWindow> list{
      window(1, 0, 0.0, {0, 0, 100, 100}),  // invisible, in front
      window(2, x11::kFloatingLayer, 1, {0, 200, 500, 40}),  // a panel
      window(3, 0, 1, {0, 0, 300, 300}),
      window(4, x11::kDesktopLayer, 1, {0, 0, 1000, 1000}),
  };
  EXPECT_EQ(focus::target(50, 50, list, false), (focus::Target{30, 3, {0, 0, 300, 300}, false}));
  EXPECT_FALSE(focus::target(50, 210, list, false)) << "a panel ends the walk";
  EXPECT_EQ(focus::target(50, 210, list, true)->window, 2u);
  EXPECT_EQ(focus::target(600, 600, list, false), (focus::Target{40, 4, {0, 0, 1000, 1000}, true}));
  EXPECT_FALSE(focus::target(2000, 2000, list, false));
}

TEST(DisplayInputNames, KeysAndModifiers) {
  EXPECT_EQ(DisplayInput::keysym("Enter"), 0xFF0Du);
  EXPECT_EQ(DisplayInput::keysym("F12"), 0xFFC9u);
  EXPECT_EQ(DisplayInput::keysym("A"), uint32_t('a'));
  EXPECT_EQ(DisplayInput::keysym("\\"), uint32_t('\\'));
  EXPECT_FALSE(DisplayInput::keysym("f13"));
  EXPECT_FALSE(DisplayInput::keysym("ab"));
  EXPECT_FALSE(DisplayInput::keysym("!"));
  EXPECT_EQ(DisplayInput::modifierKeysyms(json{"Command", "SHIFT", "banana", 3}),
            (std::vector<uint32_t>{0xFFEB, 0xFFE1}));
  EXPECT_EQ(DisplayInput::point(-0.5, 2, {0, 0, 1920, 1080}), (InputPoint{0, 1079}));
  EXPECT_EQ(DisplayInput::point(1, 1, {0, 0, 1920, 1080}), (InputPoint{1919, 1079}));
}

}  // namespace
}  // namespace ombrel::display
