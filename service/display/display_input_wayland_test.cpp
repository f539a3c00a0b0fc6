// Remote input in a Wayland session (a private headless sway): the headset's
// pointer, scroll, text and key messages reach a terminal (foot) through the
// compositor's virtual pointer and keyboard. The terminal runs a recorder
// that turns on mouse reporting and writes every byte it gets to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "service/display/display_input.hpp"
#include "service/display/injector.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::display {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::WaylandSession;
using namespace std::chrono_literals;

constexpr const char* kRecorder = R"(import os, sys, tty
log = open(sys.argv[1], 'ab', buffering=0)
tty.setraw(0)
os.write(1, b'\x1b[?1003h\x1b[?1006h')
cols, rows = os.get_terminal_size(0)
log.write(b'ready %d %d\n' % (cols, rows))
while True:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
)";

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
    std::smatch m;
    std::string text;
    static const std::regex ready("ready (\\d+) (\\d+)\n");
    if (!eventually([&] {
          text = recorded();
          return std::regex_search(text, m, ready);
        }))
      throw std::runtime_error("the terminal did not start: " + terminal_->stderrText());
    cols = std::stoi(m[1]);
    rows = std::stoi(m[2]);
    start_ = text.size();
  }

  std::string recorded() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What arrived since the terminal became ready (or since settle()).
  std::string input() const { return recorded().substr(start_); }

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
  int cols = 0, rows = 0;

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
      for (const auto& r : reports(desk.input()))
        if (r.code == 35 && std::abs(r.col - (1 + u * desk.cols)) <= 2 && std::abs(r.row - (1 + v * desk.rows)) <= 2)
          return true;
      return false;
    });
  };
  EXPECT_TRUE(motionAt(0.25, 0.5)) << desk.input();
  input.handle({{"type", "pointer"}, {"u", 0.75}, {"v", 0.25}});
  input.drain();
  EXPECT_TRUE(motionAt(0.75, 0.25)) << desk.input();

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

}  // namespace
}  // namespace ombrel::display
