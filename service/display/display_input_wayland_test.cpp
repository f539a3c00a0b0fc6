// Remote input in a Wayland session (a private headless sway): the headset's
// pointer, scroll, text and key messages reach a terminal (foot) through the
// compositor's virtual pointer and keyboard. The terminal runs a recorder
// that turns on mouse reporting and writes every byte it gets to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "service/display/cursor_ownership.hpp"
#include "service/display/display_input.hpp"
#include "service/display/injector.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/wayland_session.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::WaylandSession;
using namespace std::chrono_literals;

// The terminal's size is logged at the start and at every change (the
// compositor may size the window after the program started), between NULs.
constexpr const char* kRecorder = R"(import os, signal, sys, tty
log = open(sys.argv[1], 'ab', buffering=0)
def size(*_):
    cols, rows = os.get_terminal_size(0)
    log.write(b'\0size %d %d\0' % (cols, rows))
signal.signal(signal.SIGWINCH, size)
tty.setraw(0)
os.write(1, b'\x1b[?1003h\x1b[?1006h')
size()
log.write(b'ready\n')
while True:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
)";

const std::string kNul(1, '\0');

// A session with one terminal window filling the output, recording its input.
class WaylandDesk {
 public:
  WaylandDesk() {
    const std::string script = session.home() + "/recorder.py";
    std::ofstream(script) << kRecorder;
    log_ = session.home() + "/input.log";
    std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
    session.run({"swaymsg", "default_border none"});
    // One report per wheel notch.
    terminal_ = session.start({"foot", "-o", "scrollback.multiplier=1", "python3", script, log_}, {{"LANG", "C.UTF-8"}});
    std::string text;
    if (!eventually([&] { return (text = recorded()).find("ready\n") != std::string::npos; }))
      throw std::runtime_error("the terminal did not start: " + terminal_->stderrText());
    start_ = text.find("ready\n") + 6;
  }

  // The terminal's latest size: columns and rows.
  std::pair<int, int> size() const {
    static const std::regex marker(kNul + "size (\\d+) (\\d+)" + kNul);
    std::string text = recorded();
    std::pair<int, int> last{0, 0};
    for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
      last = {std::stoi((*it)[1]), std::stoi((*it)[2])};
    return last;
  }

  std::string recorded() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What arrived since the terminal became ready (or since settle()), without size markers.
  std::string input() const {
    static const std::regex marker(kNul + "size \\d+ \\d+" + kNul);
    return std::regex_replace(recorded().substr(start_), marker, "");
  }

  // The seat of a headless compositor gets its keyboard and pointer with our
  // virtual devices, and a client asks for them only once told: input sent
  // before that is lost. Sends the messages `attempt` makes (from 0 on) until
  // `arrived` sees one, then counts input from there.
  void settle(DisplayInput& input, const std::function<nlohmann::json(int)>& attempt,
              const std::function<bool(const std::string&)>& arrived) {
    int n = 0;
    bool seen = eventually([&] {
      input.handle(attempt(n++));
      input.drain();
      return eventually([&] { return arrived(this->input()); }, 300ms);
    });
    if (!seen) throw std::runtime_error("the terminal never got " + attempt(0).dump());
    start_ = recorded().size();
  }

  WaylandSession session;
  // The input under test connects to this session's compositor.
  testing::ScopedEnvironment environment{session.environment()};

 private:
  std::string log_;
  std::size_t start_ = 0;
  std::unique_ptr<testing::ChildProcess> terminal_;
};

// The mouse reports of SGR mode: button code, column, row, press (M) or release (m).
struct MouseReport {
  int code, col, row;
  bool press;
};
std::vector<MouseReport> reports(const std::string& input) {
  std::vector<MouseReport> out;
  static const std::regex sgr("\x1b\\[<(\\d+);(\\d+);(\\d+)([Mm])");
  for (auto it = std::sregex_iterator(input.begin(), input.end(), sgr); it != std::sregex_iterator(); ++it)
    out.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), (*it)[4] == "M"});
  return out;
}

TEST(DisplayInputOnWayland, PointerButtonsAndWheelReachTheWindowUnderThePointer) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandDesk desk;
  DisplayInput input;
  desk.settle(input, [](int n) { return json{{"type", "hover"}, {"u", 0.5 + 0.01 * (n % 2)}, {"v", 0.5}}; },
              [](const std::string& in) { return in.find("\x1b[<35;") != std::string::npos; });
  // Motion: the reported cell lies where the point is, the window filling the output.
  input.handle({{"type", "hover"}, {"u", 0.25}, {"v", 0.5}});
  input.drain();
  auto motionAt = [&](double u, double v) {
    return eventually([&] {
      auto [cols, rows] = desk.size();
      for (const auto& r : reports(desk.input()))
        if (r.code == 35 && std::abs(r.col - (1 + u * cols)) <= 2 && std::abs(r.row - (1 + v * rows)) <= 2)
          return true;
      return false;
    });
  };
  EXPECT_TRUE(motionAt(0.25, 0.5)) << desk.size().first << "x" << desk.size().second << json(desk.input());
  input.handle({{"type", "pointer"}, {"u", 0.75}, {"v", 0.25}});
  input.drain();
  EXPECT_TRUE(motionAt(0.75, 0.25)) << desk.size().first << "x" << desk.size().second << json(desk.input());

  // A click: the left button goes down and up where the pointer is.
  input.handle({{"type", "pointer"}, {"action", "down"}, {"u", 0.75}, {"v", 0.25}});
  input.handle({{"type", "pointer"}, {"action", "up"}, {"u", 0.75}, {"v", 0.25}});
  input.drain();
  EXPECT_TRUE(eventually([&] {
    auto all = reports(desk.input());
    bool down = false, up = false;
    for (const auto& r : all) {
      down |= r.code == 0 && r.press;
      up |= r.code == 0 && !r.press && down;
    }
    return down && up;
  })) << desk.input();

  // Scrolls in whole wheel steps: positive dy turns the wheel up, negative down.
  input.handle({{"type", "scroll"}, {"u", 0.75}, {"v", 0.25}, {"dx", 0}, {"dy", 40}});
  input.handle({{"type", "scroll"}, {"u", 0.75}, {"v", 0.25}, {"dx", 0}, {"dy", -80}});
  input.drain();
  EXPECT_TRUE(eventually([&] {
    int up = 0, down = 0;
    for (const auto& r : reports(desk.input())) {
      up += r.code == 64;
      down += r.code == 65;
    }
    return up == 1 && down == 2;
  })) << desk.input();
}

TEST(DisplayInputOnWayland, TextKeysAndHidKeysTypeIntoTheFocusedTerminal) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandDesk desk;
  DisplayInput input;
  desk.settle(input, [](int) { return json{{"type", "text"}, {"text", "x"}}; },
              [](const std::string& in) { return in.find('x') != std::string::npos; });
  struct Case {
    json message;
    std::string typed;
  };
  const Case cases[] = {
      {{{"type", "text"}, {"text", "hello World"}}, "hello World"},
      // Characters the keyboard's US layout lacks come through spare keys.
      {{{"type", "text"}, {"text", "é€ü"}}, "é€ü"},
      {{{"type", "key"}, {"key", "a"}, {"modifiers", {"shift"}}}, "A"},
      {{{"type", "key"}, {"key", "enter"}}, "\r"},
      {{{"type", "key"}, {"key", "c"}, {"modifiers", {"ctrl"}}}, "\x03"},
  };
  std::string expected;
  for (const auto& c : cases) {
    input.handle(c.message);
    input.drain();
    expected += c.typed;
    EXPECT_TRUE(eventually([&] { return desk.input() == expected; })) << c.message << ": " << json(desk.input());
  }
  // Physical keys: left Shift held over "b", then "1".
  for (auto [usage, down] : {std::pair{225, true}, {5, true}, {5, false}, {225, false}, {30, true}, {30, false}})
    input.handle({{"type", "hid_key"}, {"usage", usage}, {"down", down}});
  input.drain();
  expected += "B1";
  EXPECT_TRUE(eventually([&] { return desk.input() == expected; })) << json(desk.input());

  // Caps Lock is this keyboard's own lock: it turns letters into capitals until pressed again.
  for (auto [usage, down] : {std::pair{57, true}, {57, false}, {6, true}, {6, false}, {57, true}, {57, false},
                             {6, true}, {6, false}})
    input.handle({{"type", "hid_key"}, {"usage", usage}, {"down", down}});
  input.drain();
  expected += "Cc";
  EXPECT_TRUE(eventually([&] { return desk.input() == expected; })) << json(desk.input());
}

TEST(DisplayInputOnWayland, ACompositorWithoutVirtualDevicesSaysInputIsUnavailable) {
  // No compositor answers at all: the injector says why, and input never blocks.
  testing::TempDir runtime;
  testing::ScopedEnvironment environment(
      {{"XDG_RUNTIME_DIR", runtime.path()}, {"WAYLAND_DISPLAY", "wayland-absent"}, {"DISPLAY", ""}});
  try {
    makeDesktopInjector("");
    FAIL() << "an injector without a compositor";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Wayland"), std::string::npos) << e.what();
  }
  DisplayInput input;
  input.handle({{"type", "pointer"}, {"u", 0.5}, {"v", 0.5}});
  input.drain();
}

TEST(DisplayInputOnWayland, TheComputersPointerIsNotWatchedThroughXWayland) {
  // XWayland would show our own virtual pointer's moves as a real device's.
  testing::XDisplay x(testing::XDisplay::Options{320, 240, false});
  {
    testing::ScopedEnvironment wayland({{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "wayland"}});
    DisplayCursorOwnership cursor([] {});
    EXPECT_FALSE(cursor.startMonitoring());
    EXPECT_EQ(cursor.owner(), std::nullopt);
  }
  testing::ScopedEnvironment plainX({{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}});
  DisplayCursorOwnership cursor([] {});
  EXPECT_TRUE(cursor.startMonitoring());
}

}  // namespace
}  // namespace ombrel::display
