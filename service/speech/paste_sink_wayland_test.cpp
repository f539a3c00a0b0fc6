// The paste sink in a Wayland session (a private headless sway), on both
// roads to the compositor's clipboard (data control, and the focus window
// forced as on a compositor without data control): while armed our window
// holds the keyboard focus, so a paste and typed text reach it and not the
// terminal that had the focus, which gets the focus back at disarming; the
// dictated text is the first one to reach the clipboard after arming, a
// Control-V after it changed, or a typed burst; the earlier clipboard comes
// back whole. Where the window gets no focus (a seat without a keyboard), the
// text is the clipboard's alone and the log says so once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <fstream>

#include "platform/wayland/focus_clipboard.hpp"
#include "service/display/wayland_injector.hpp"
#include "service/speech/paste_sink.hpp"
#include "service/speech/speech_test_support.hpp"
#include "service/speech/wayland_paste_window.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::speech {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::testing::ScopedEnvironment;
using ombrel::testing::WaylandSession;
using namespace std::chrono_literals;

// The road to the compositor's clipboard.
enum class Road { dataControl, focusWindow };

// A terminal's program that writes every byte it gets, raw, to a file.
constexpr const char* kRecorder = R"(import os, sys, tty
log = open(sys.argv[1], 'ab', buffering=0)
tty.setraw(0)
log.write(b'ready\n')
while True:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
)";

// What sway's tree holds: the app id of the focused window (empty: none),
// and the titles of the windows that are up.
struct Tree {
  std::string focused;
  std::vector<std::string> titles;
  bool has(const std::string& title) const { return std::find(titles.begin(), titles.end(), title) != titles.end(); }
};
void walk(const json& node, Tree& tree) {
  if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string())
    tree.focused = node["app_id"].get<std::string>();
  if (node.value("type", "") == "con" || node.value("type", "") == "floating_con")
    if (node.contains("name") && node["name"].is_string()) tree.titles.push_back(node["name"].get<std::string>());
  for (const char* children : {"nodes", "floating_nodes"})
    if (node.contains(children))
      for (const auto& child : node[children]) walk(child, tree);
}

class PasteCaptureOnWayland : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    session = std::make_unique<WaylandSession>();
    auto variables = session->environment();
    if (GetParam() == Road::focusWindow) variables["OMBREL_WAYLAND_CLIPBOARD"] = "window";
    environment = std::make_unique<ScopedEnvironment>(variables);
  }
  // A keyboard on the seat (the headless compositor has none of its own),
  // typing through the compositor as a desktop's keyboard would.
  void addKeyboard() { keyboard = std::make_unique<display::WaylandInjector>(); }
  // A terminal of the user's with the focus, recording what it gets, once a
  // key reached it (keys before its keyboard came are lost).
  void startTerminal() {
    std::ofstream(session->home() + "/recorder.py") << kRecorder;
    log = session->home() + "/terminal-input.log";
    terminal = session->start({"foot", "--app-id", "test-terminal", "python3", session->home() + "/recorder.py", log},
                              {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(eventually([&] { return recorded().find("ready\n") != std::string::npos; })) << terminal->stderrText();
    ASSERT_TRUE(eventually([&] { return tree().focused == "test-terminal"; })) << session->run({"swaymsg", "-t", "get_tree"});
    ASSERT_TRUE(eventually([&] {
      keyboard->type("x");
      return eventually([&] { return recorded().find('x') != std::string::npos; }, 300ms);
    }));
    start = recorded().size();
  }
  std::string recorded() const {
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What the terminal got since it was ready.
  std::string terminalInput() const { return recorded().substr(start); }
  Tree tree() {
    Tree found;
    auto parsed = json::parse(session->run({"swaymsg", "-r", "-t", "get_tree"}), nullptr, false);
    if (!parsed.is_discarded()) walk(parsed, found);
    return found;
  }
  void copy(const std::string& text, const std::string& type = "text/plain;charset=utf-8") {
    auto copier = session->start({"wl-copy", "--type", type, text});
    copier->waitExit(10s);  // it serves the clipboard from the background
  }
  std::string paste(const std::string& type) { return session->run({"wl-paste", "--no-newline", "--type", type}); }
  // Control-V, as the dictation program pastes.
  void controlV() {
    uint8_t control = keyboard->keycodeOf(XKB_KEY_Control_L), v = keyboard->keycodeOf(XKB_KEY_v);
    ASSERT_TRUE(control && v);
    keyboard->key(control, true);
    keyboard->key(v, true);
    keyboard->key(v, false);
    keyboard->key(control, false);
    keyboard->flush();
  }
  std::optional<std::string> wait(double seconds) { return testing::run(PasteSink::shared().waitForPaste(seconds)); }

  std::unique_ptr<WaylandSession> session;
  std::unique_ptr<ScopedEnvironment> environment;
  std::unique_ptr<display::WaylandInjector> keyboard;
  std::unique_ptr<ombrel::testing::ChildProcess> terminal;
  std::string log;
  std::size_t start = 0;
};

TEST_P(PasteCaptureOnWayland, TheNextClipboardTextIsTakenAndTheEarlierClipboardComesBack) {
  addKeyboard();
  copy("\x89PNG fake image bytes", "image/png");
  ASSERT_TRUE(eventually([&] { return paste("image/png") == "\x89PNG fake image bytes"; }));

  auto& sink = PasteSink::shared();
  sink.arm(true);
  auto armed = tree();
  EXPECT_EQ(armed.focused, WaylandPasteWindow::kAppId);
  EXPECT_FALSE(armed.has(wayland::FocusClipboard::kTitle)) << "the clipboard's own window is not held";
  // Nothing new on the clipboard: no text.
  EXPECT_EQ(std::nullopt, wait(0.5));
  copy("dictated words");
  EXPECT_EQ("dictated words", wait(10));
  copy("a later copy");  // only the first change counts
  EXPECT_EQ("dictated words", wait(0));
  sink.disarm();
  EXPECT_TRUE(eventually([&] { return !tree().has(WaylandPasteWindow::kTitle); }));
  // The later copy replaced the dictated text: it stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(PasteSink::kRestoreDelayMs + 300));
  EXPECT_EQ("a later copy", paste("text/plain"));

  // A second round: the dictated text is still the clipboard when disarmed, so
  // the earlier clipboard comes back.
  sink.arm(true);
  copy("second dictation");
  EXPECT_EQ("second dictation", wait(10));
  sink.disarm();
  EXPECT_TRUE(eventually([&] { return paste("text/plain") == "a later copy"; }, 10s)) << paste("text/plain");
  EXPECT_TRUE(eventually([&] { return !tree().has(WaylandPasteWindow::kTitle); }));
}

TEST_P(PasteCaptureOnWayland, PasteAndTypingGoToOurWindowNotTheTerminalThatGetsTheFocusBack) {
  addKeyboard();
  startTerminal();
  copy("kept as it was");
  auto& sink = PasteSink::shared();
  auto focusIsOurs = [&] { return tree().focused == WaylandPasteWindow::kAppId; };
  auto focusIsBack = [&] { return tree().focused == "test-terminal" && !tree().has(WaylandPasteWindow::kTitle); };

  // Typed text counts only with direct capture, in the keymap the compositor
  // hands out (characters outside the US layout come through keys bound anew).
  sink.arm(false);
  ASSERT_TRUE(focusIsOurs()) << session->run({"swaymsg", "-t", "get_tree"});
  keyboard->type("ignored");
  EXPECT_EQ(std::nullopt, wait(0.8));
  sink.arm(true);  // armed again: the same capture, now taking typed text
  keyboard->type("Héllo Wörld!");
  EXPECT_EQ("Héllo Wörld!", wait(10));
  sink.disarm();
  EXPECT_TRUE(eventually(focusIsBack)) << session->run({"swaymsg", "-t", "get_tree"});
  EXPECT_EQ(paste("text/plain"), "kept as it was") << "typed text never touches the clipboard";

  // A paste: Control-V counts only after the clipboard changed.
  sink.arm(true);
  ASSERT_TRUE(focusIsOurs());
  controlV();
  EXPECT_EQ(std::nullopt, wait(0.5));
  copy("dictated words");
  controlV();
  EXPECT_EQ("dictated words", wait(10));
  sink.disarm();
  EXPECT_TRUE(eventually(focusIsBack));
  EXPECT_TRUE(eventually([&] { return paste("text/plain") == "kept as it was"; }, 10s)) << paste("text/plain");

  // The terminal got none of it, and gets the keys again.
  keyboard->type("y");
  ASSERT_TRUE(eventually([&] { return terminalInput().find('y') != std::string::npos; }));
  EXPECT_EQ(terminalInput(), "y") << "no typed text or Control-V (\\x16) reached the terminal";
}

INSTANTIATE_TEST_SUITE_P(Roads, PasteCaptureOnWayland, ::testing::Values(Road::dataControl, Road::focusWindow),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::dataControl ? "DataControl" : "FocusWindow";
                         });

// A window that can get no focus (the headless seat has no keyboard) on
// data control: the text is the clipboard's, as without the window, and the
// log says why, once.
TEST(PasteCaptureOnWaylandWithoutFocus, TheClipboardAloneGivesTheTextAndTheLogSaysWhyOnce) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  ScopedEnvironment environment(session.environment());
  auto& sink = PasteSink::shared();
  ::testing::internal::CaptureStderr();
  for (const char* text : {"first dictation", "second dictation"}) {
    SCOPED_TRACE(text);
    sink.arm(true);
    session.start({"wl-copy", text})->waitExit(10s);
    EXPECT_EQ(text, testing::run(sink.waitForPaste(10)));
    sink.disarm();
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string reason = "dictation: no keyboard focus for the dictation window (the seat has no keyboard";
  auto first = logged.find(reason);
  EXPECT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find(reason, first + 1), std::string::npos) << "said once: " << logged;
  EXPECT_EQ(session.run({"swaymsg", "-t", "get_tree"}).find(WaylandPasteWindow::kTitle), std::string::npos);
}

}  // namespace
}  // namespace ombrel::speech
