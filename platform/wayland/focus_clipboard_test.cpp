// The clipboard through the focus window, in a private headless sway (which
// offers data control too; wl-copy and wl-paste use that, as the other
// programs on the clipboard). The seat has no keyboard of its own there: the
// tests add a virtual one, as a desktop's keyboard would be.
#include "platform/wayland/focus_clipboard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/poll_thread.hpp"
#include "platform/wayland/virtual_input.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::wayland {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::testing::WaylandSession;
using namespace std::chrono_literals;

// A FocusClipboard on a thread of its own that serves its connection, as the
// service's clipboard thread does (readers of a selection of ours are
// answered meanwhile).
class Served {
 public:
  explicit Served(std::chrono::milliseconds focusTimeout = FocusClipboard::kFocusTimeout) {
    auto holder = holder_;
    // The thread lives for the rest of the process (each test runs in one of
    // its own), kept where the leak check at exit finds it.
    static auto* threads = new std::vector<platform::PollThread*>;
    thread_ = threads->emplace_back(new platform::PollThread(
        "test.clipboard",
        platform::PollThread::Owner{.descriptor = [holder] { return holder->clipboard ? holder->clipboard->fd() : -1; },
                                    .serve = [holder] { if (holder->clipboard) holder->clipboard->serve(); },
                                    .timeoutMs = {}}));
    on([&] {
      holder->clipboard = std::make_unique<FocusClipboard>(std::make_unique<Connection>(), focusTimeout);
      return true;
    });
  }
  ~Served() {
    on([&] {
      holder_->clipboard.reset();
      return true;
    });
  }
  // Runs `work` with the clipboard on its thread; its result.
  template <class F>
  auto on(F work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    thread_->postAndWait([&] { result.emplace(work()); });
    return std::move(*result);
  }
  FocusClipboard& operator*() { return *holder_->clipboard; }

 private:
  struct Holder {
    std::unique_ptr<FocusClipboard> clipboard;
  };
  std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
  platform::PollThread* thread_ = nullptr;
};

// What sway's tree holds: the app id of the focused window (empty: none),
// whether a window of ours is up, and whether it floats.
struct Tree {
  std::string focused;
  bool ours = false;
  bool oursFloats = false;
};
void walk(const json& node, Tree& tree, bool floating = false) {
  if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string())
    tree.focused = node["app_id"].get<std::string>();
  if (node.value("name", json()).is_string() && node["name"].get<std::string>() == FocusClipboard::kTitle) {
    tree.ours = true;
    tree.oursFloats = floating;
  }
  for (const char* children : {"nodes", "floating_nodes"})
    if (node.contains(children))
      for (const auto& child : node[children]) walk(child, tree, floating || std::string(children) == "floating_nodes");
}

class FocusClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    session = std::make_unique<WaylandSession>();
    environment = std::make_unique<ombrel::testing::ScopedEnvironment>(session->environment());
  }
  // A keyboard on the seat, for as long as the test runs.
  void addKeyboard() {
    keyboardConnection = std::make_unique<Connection>();
    keyboard = std::make_unique<VirtualInput>(*keyboardConnection);
  }
  // A window of another program's, with the focus.
  void startTerminal() {
    terminal = session->start({"foot", "--app-id", "test-terminal", "sleep", "600"}, {{"LANG", "C.UTF-8"}});
    ASSERT_TRUE(eventually([&] { return tree().focused == "test-terminal"; })) << session->run({"swaymsg", "-t", "get_tree"});
  }
  Tree tree() {
    Tree found;
    auto text = session->run({"swaymsg", "-r", "-t", "get_tree"});
    auto parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) walk(parsed, found);
    return found;
  }
  std::string paste(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"wl-paste", "--no-newline"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return session->run(arguments);
  }

  std::unique_ptr<WaylandSession> session;
  std::unique_ptr<ombrel::testing::ScopedEnvironment> environment;
  std::unique_ptr<Connection> keyboardConnection;
  std::unique_ptr<VirtualInput> keyboard;
  std::unique_ptr<ombrel::testing::ChildProcess> terminal;
};

TEST_F(FocusClipboardTest, TextGoesBothWaysWithTheFocusBorrowedAndGivenBack) {
  addKeyboard();
  startTerminal();
  Served clipboard;
  const std::map<std::string, std::string> ours = {{"text/plain;charset=utf-8", "héllo wörld"},
                                                   {"text/plain", "héllo wörld"}};
  ASSERT_TRUE(clipboard.on([&] { return (*clipboard).set(ours); })) << clipboard.on([&] { return (*clipboard).problem(); });
  // The window is down again, the selection still ours, and served.
  EXPECT_FALSE(clipboard.on([&] { return (*clipboard).mapped(); }));
  EXPECT_TRUE(clipboard.on([&] { return (*clipboard).owner(); }));
  EXPECT_EQ(paste(), "héllo wörld");
  EXPECT_EQ(paste({"--type", "text/plain"}), "héllo wörld");
  EXPECT_TRUE(eventually([&] { return tree().focused == "test-terminal"; }));
  EXPECT_FALSE(tree().ours);
  // Ours is read without the window.
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("text/plain", 1024); }), "héllo wörld");

  // Another program takes the clipboard: ours is let go, at once.
  auto copier = session->start({"wl-copy", "--foreground", "--type", "text/plain", "from wl-copy"});
  ASSERT_TRUE(eventually([&] { return paste() == "from wl-copy"; }));
  ASSERT_TRUE(eventually([&] { return !clipboard.on([&] { return (*clipboard).owner(); }); }));
  uint64_t before = clipboard.on([&] { return (*clipboard).changes(); });
  EXPECT_GT(before, 0u);
  // Reading asks that program, through the window's focus.
  auto types = clipboard.on([&] { return (*clipboard).types(); });
  EXPECT_NE(std::find(types.begin(), types.end(), "text/plain"), types.end());
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("text/plain", 1024); }), "from wl-copy");
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("text/plain", 4); }), std::nullopt) << "past the limit";
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("image/png", 1024); }), std::nullopt) << "not offered";
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).changes(); }), before) << "telling the selection is no change";
  EXPECT_FALSE(clipboard.on([&] { return (*clipboard).mapped(); }));
  EXPECT_TRUE(eventually([&] { return tree().focused == "test-terminal"; }));

  // Held, the window keeps the focus and sees every change.
  clipboard.on([&] {
    (*clipboard).hold();
    return true;
  });
  EXPECT_TRUE(clipboard.on([&] { return (*clipboard).focused(); })) << clipboard.on([&] { return (*clipboard).problem(); });
  auto second = session->start({"wl-copy", "--foreground", "a second copy"});
  EXPECT_TRUE(eventually([&] { return clipboard.on([&] { return (*clipboard).changes(); }) > before; }));
  EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("text/plain;charset=utf-8", 1024); }), "a second copy");
  EXPECT_TRUE(clipboard.on([&] { return (*clipboard).mapped(); }));
  auto held = tree();
  EXPECT_EQ(held.focused, "ombrel-clipboard");
  EXPECT_TRUE(held.oursFloats) << "a window of a fixed size floats: the others keep their places";
  clipboard.on([&] {
    (*clipboard).release();
    return true;
  });
  EXPECT_FALSE(clipboard.on([&] { return (*clipboard).mapped(); }));
  EXPECT_TRUE(eventually([&] { return tree().focused == "test-terminal" && !tree().ours; }));
}

// Keys pressed while the window holds the focus reach its handler with what
// they type and the modifiers held; once it is down, keys are not ours.
TEST_F(FocusClipboardTest, KeysWhileFocusedReachTheHandlerWithTheirTextAndModifiers) {
  addKeyboard();
  startTerminal();
  Served clipboard;
  auto presses = std::make_shared<std::vector<KeyPress>>();  // touched on the clipboard's thread
  clipboard.on([&] {
    (*clipboard).onKey([presses](const KeyPress& key) { presses->push_back(key); });
    (*clipboard).hold();
    return true;
  });
  ASSERT_TRUE(clipboard.on([&] { return (*clipboard).focused(); })) << clipboard.on([&] { return (*clipboard).problem(); });
  // XKB key codes of the US keymap the virtual keyboard uploads.
  constexpr uint32_t kA = 38, kV = 55, kShift = 50, kControl = 37, kAlt = 64, kCapsLock = 66;
  struct Case {
    const char* name;
    std::vector<uint32_t> held;  // pressed before the key, let go after it
    uint32_t key;
    uint32_t plainKeysym;
    const char* text;
    bool control, shift, other;
  };
  const Case cases[] = {
      {"a plain letter", {}, kA, XKB_KEY_a, "a", false, false, false},
      {"a shifted letter", {kShift}, kA, XKB_KEY_a, "A", false, true, false},
      {"Control-V", {kControl}, kV, XKB_KEY_v, "\x16", true, false, false},
      {"Control-Shift-V", {kControl, kShift}, kV, XKB_KEY_v, "\x16", true, true, false},
      {"Alt-A", {kAlt}, kA, XKB_KEY_a, "a", false, false, true},
  };
  auto tap = [&](uint32_t key) {
    keyboard->key(key, true);
    keyboard->key(key, false);
  };
  auto taken = [&] { return clipboard.on([&] { return *presses; }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = taken().size();
    for (uint32_t k : c.held) keyboard->key(k, true);
    tap(c.key);
    for (uint32_t k : c.held) keyboard->key(k, false);
    keyboardConnection->pump();
    // The modifiers' own keys come too: the key is the last one.
    ASSERT_TRUE(eventually([&] { return taken().size() >= before + c.held.size() + 1; }));
    auto press = taken()[before + c.held.size()];
    EXPECT_EQ(press.plainKeysym, c.plainKeysym);
    EXPECT_EQ(press.text, c.text);
    EXPECT_EQ(press.control, c.control);
    EXPECT_EQ(press.shift, c.shift);
    EXPECT_EQ(press.otherModifier, c.other);
  }
  // Caps Lock is a lock, not a modifier held.
  std::size_t unlocked = taken().size();
  tap(kCapsLock);
  tap(kA);
  tap(kCapsLock);
  keyboardConnection->pump();
  ASSERT_TRUE(eventually([&] { return taken().size() >= unlocked + 3; }));
  auto locked = taken()[unlocked + 1];
  EXPECT_EQ(locked.text, "A");
  EXPECT_FALSE(locked.otherModifier);
  EXPECT_FALSE(locked.shift);

  clipboard.on([&] {
    (*clipboard).release();
    return true;
  });
  EXPECT_TRUE(eventually([&] { return tree().focused == "test-terminal"; }));
  std::size_t before = taken().size();
  tap(kA);
  keyboardConnection->roundtrip();  // the compositor sent whatever the key made
  clipboard.on([&] {
    (*clipboard).serve();
    return true;
  });
  EXPECT_EQ(taken().size(), before) << "a key after the window went down";
}

// Where the window gets no focus, reads and sets fail with the reason, and
// the window does not stay.
TEST_F(FocusClipboardTest, NoFocusIsAClearFailure) {
  struct Case {
    const char* name;
    bool keyboard;
    const char* compositorCommand;  // for swaymsg; none: nothing
    const char* problem;
  };
  const Case cases[] = {
      {"a seat without a keyboard", false, nullptr, "the seat has no keyboard"},
      {"a compositor that does not focus the window", true, "no_focus [app_id=\"ombrel-clipboard\"]",
       "no keyboard focus within 1000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyboard && !keyboard) addKeyboard();
    // sway focuses a new window that is alone on its workspace whatever its rules say.
    if (!terminal) startTerminal();
    if (c.compositorCommand) {
      ASSERT_EQ(session->run({"swaymsg", c.compositorCommand}).find("\"success\": false"), std::string::npos);
    }
    Served clipboard(1000ms);
    EXPECT_FALSE(clipboard.on([&] { return (*clipboard).set({{"text/plain", "lost"}}); }));
    EXPECT_NE(clipboard.on([&] { return (*clipboard).problem(); }).find(c.problem), std::string::npos)
        << clipboard.on([&] { return (*clipboard).problem(); });
    EXPECT_FALSE(clipboard.on([&] { return (*clipboard).owner(); }));
    EXPECT_EQ(clipboard.on([&] { return (*clipboard).read("text/plain", 1024); }), std::nullopt);
    EXPECT_FALSE(clipboard.on([&] { return (*clipboard).mapped(); }));
    EXPECT_TRUE(eventually([&] { return tree().focused == "test-terminal" && !tree().ours; }));
  }
}

}  // namespace
}  // namespace ombrel::wayland
