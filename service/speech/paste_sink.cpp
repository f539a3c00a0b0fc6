#include "service/speech/paste_sink.hpp"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xkbcommon/xkbcommon.h>

#include <boost/asio/any_completion_handler.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "platform/poll_thread.hpp"
#include "platform/portal/session_type.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/speech/clipboard_keeper.hpp"
#include "service/speech/wayland_paste_window.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kSavedClipboardLimit = 32 * 1024 * 1024;
// How often an armed sink looks at the Wayland clipboard.
constexpr int kWaylandWatchMs = 50;
struct Waiter {
  asio::any_completion_handler<void(std::optional<std::string>)> handler;
  asio::any_io_executor executor;
  Clock::time_point deadline;
  void resume(std::optional<std::string> text) {
    asio::post(executor, [handler = std::move(handler), text = std::move(text)]() mutable {
      std::move(handler)(std::move(text));
    });
  }
};
}  // namespace

struct PasteSink::State {
  std::unique_ptr<platform::PollThread> thread;

  // Everything below lives on the sink's thread.
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t panel = 0;
  uint8_t xfixesEvent = 0;
  std::map<std::string, xcb_atom_t> atoms;
  // Keyboard map: keysyms per keycode.
  xcb_keycode_t minKeycode = 0;
  int keysymsPerCode = 0;
  std::vector<xcb_keysym_t> keysyms;

  bool armed = false;
  bool captureDirect = false;
  uint64_t clipboardChanges = 0;
  std::optional<std::string> capturedText;
  bool capturedFromClipboard = false;
  xcb_window_t previousFocus = 0;
  std::optional<uint64_t> savedChangeCount;
  std::map<std::string, std::string> savedClipboard;
  std::string typed;
  Clock::time_point typedAt;

  // Every wait under way, each with its own deadline (a list: a waiter's
  // handler must never be copied, as a growing vector would).
  std::list<Waiter> waiters;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timers;

  std::atomic<unsigned long> panelId{0};

  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    auto reply = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    atoms[name] = value;
    return value;
  }

  void disconnect() {
    if (connection) xcb_disconnect(connection);
    connection = nullptr;
    screen = nullptr;
    panel = 0;
    panelId = 0;
    atoms.clear();
  }

  bool connected() {
    if (connection && !xcb_connection_has_error(connection)) return true;
    disconnect();
    if (!std::getenv("DISPLAY")) return false;
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
      disconnect();
      return false;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
      disconnect();
      return false;
    }
    screen = screens.data;
    // Every change of the clipboard's owner is counted.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      xfixesEvent = xfixes->first_event;
      auto version = xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 5, 0), nullptr);
      std::free(version);
      xcb_window_t watcher = xcb_generate_id(connection);
      xcb_create_window(connection, XCB_COPY_FROM_PARENT, watcher, screen->root, -10, -10, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
      xcb_xfixes_select_selection_input(connection, watcher, atom("CLIPBOARD"),
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    loadKeyboardMap();
    xcb_flush(connection);
    return true;
  }

  void loadKeyboardMap() {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    minKeycode = setup->min_keycode;
    uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto reply = xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, minKeycode, count), nullptr);
    keysyms.clear();
    keysymsPerCode = 0;
    if (!reply) return;
    keysymsPerCode = reply->keysyms_per_keycode;
    auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
  }

  xcb_keysym_t keysym(xcb_keycode_t code, int column) {
    if (code < minKeycode || keysymsPerCode == 0) return 0;
    size_t at = size_t(code - minKeycode) * size_t(keysymsPerCode);
    if (at + size_t(keysymsPerCode) > keysyms.size()) return 0;
    xcb_keysym_t value = column < keysymsPerCode ? keysyms[at + size_t(column)] : 0;
    if (column == 1 && value == 0) value = keysyms[at];  // no shifted symbol: the plain one
    return value;
  }

  void makePanel() {
    panel = xcb_generate_id(connection);
    uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, panel, screen->root, 0, 0, 4, 4, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    static const char title[] = "Ombrel dictation";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, panel, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        sizeof title - 1, title);
    uint32_t opacity = static_cast<uint32_t>(0.01 * 0xffffffffu);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                        &opacity);
    uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, panel, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    panelId = panel;
  }

  // The window of this process that has the focus counts as none.
  xcb_window_t focusedElsewhere() {
    auto reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    xcb_window_t focus = reply ? reply->focus : 0;
    std::free(reply);
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == panel || focus == screen->root) return 0;
    for (xcb_window_t w = focus; w && w != screen->root;) {
      auto prop = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
      if (prop && xcb_get_property_value_length(prop) == 4 &&
          *static_cast<uint32_t*>(xcb_get_property_value(prop)) == static_cast<uint32_t>(::getpid())) {
        std::free(prop);
        return 0;
      }
      std::free(prop);
      auto tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, w), nullptr);
      if (!tree) break;
      w = tree->parent;
      std::free(tree);
    }
    return focus;
  }

  void activate(xcb_window_t window) {
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  }

  // On a Wayland desktop the text is what reaches the compositor's clipboard
  // after arming, or a Control-V or typed burst in our window. That window
  // (WaylandPasteWindow) is held up with the keyboard focus while armed, so
  // Wispr Flow's paste goes to it and not to the user's window. Where the
  // compositor gives it no focus, the text is the clipboard's alone, as
  // without the window: through data control no window takes the focus and
  // the focused window gets the paste as well; through the clipboard's focus
  // window, that one is held up with the focus while armed instead.
  static bool wayland() { return platform::sessionType() == platform::SessionType::wayland; }
  bool toldFocusWindow = false;
  bool toldPasteWindow = false;
  bool toldNoPasteWindow = false;
  bool waylandHeld = false;  // holdFocus(true) of this arming, undone at disarm
  std::unique_ptr<WaylandPasteWindow> waylandWindow;
  // This arming's clipboard changes are counted, and its text read, by our window.
  bool windowCounts = false;
  // A Control-V in our window, looked at once its events are served (a key
  // may come while the window's connection is served inside a read).
  bool controlVPending = false;

  // How many times the clipboard changed so far; none when it cannot be
  // watched. On Wayland, as this arming's road counts them, or as the
  // service's clipboard does (`ofThisArming` false).
  std::optional<uint64_t> changesNow(bool ofThisArming = true) {
    if (wayland()) {
      if (ofThisArming && windowCounts && waylandWindow) return waylandWindow->changes();
      auto& clipboard = service::Clipboard::shared();
      return clipboard.sync([&] { return clipboard.changes(); });
    }
    drainEvents();
    return clipboardChanges;
  }

  // The Wayland clipboard's text, on this arming's road.
  std::optional<std::string> waylandText() {
    if (windowCounts && waylandWindow) return waylandWindow->readText();
    return service::Clipboard::shared().sync([] { return service::Clipboard::shared().readText(); });
  }

  // Brings our window up with the focus; false (said once) when it got none.
  bool holdWaylandWindow() {
    if (!waylandWindow)
      waylandWindow = std::make_unique<WaylandPasteWindow>([this](const wayland::KeyPress& key) { waylandKey(key); });
    std::string problem;
    if (waylandWindow->hold(problem)) {
      if (!std::exchange(toldPasteWindow, true))
        log(std::string("dictation: a window of ours (\"") + WaylandPasteWindow::kTitle +
            "\") holds the keyboard focus while dictating, so the dictated paste and typed text go to it and not to "
            "the focused window");
      return true;
    }
    if (!std::exchange(toldNoPasteWindow, true))
      log(std::string("dictation: no keyboard focus for the dictation window (") + problem +
          "), so the dictated text is taken from the clipboard alone: the focused window gets the paste too, and "
          "typed text is not seen");
    return false;
  }

  void armWayland(bool direct) {
    if (!armed) {
      auto& clipboard = service::Clipboard::shared();
      if (!changesNow()) return;  // the clipboard said once why it is unavailable
      // Saved before our window comes: without data control, reading borrows
      // the focus for the clipboard's own window.
      auto saved = clipboard.sync([&] { return clipboard.readAll(kSavedClipboardLimit); });
      std::optional<uint64_t> count;
      if (holdWaylandWindow()) {
        windowCounts = waylandWindow->readsClipboard();
        count = changesNow();  // after the focus came: the selection it told is no change
        if (!count) {
          waylandWindow->release();
          windowCounts = false;
          return;
        }
      } else {
        using Hold = service::Clipboard::FocusHold;
        // A window that got no focus: the clipboard said why. Through data
        // control nothing is held: the log said so for our window.
        Hold hold = clipboard.sync([&] { return clipboard.holdFocus(true); });
        if (hold == Hold::held && !std::exchange(toldFocusWindow, true))
          log("dictation: the clipboard's window takes the keyboard focus while dictating, and the dictated text is the "
              "first one to reach the clipboard");
        count = changesNow();  // after the focus came: the selection it told is no change
        if (!count) {
          clipboard.sync([&] { return clipboard.holdFocus(false); });
          return;
        }
        waylandHeld = true;
      }
      armed = true;
      capturedText.reset();
      capturedFromClipboard = false;
      typed.clear();
      previousFocus = 0;
      savedChangeCount = *count;
      savedClipboard = std::move(saved);
    }
    captureDirect = direct;
  }

  // A key in our Wayland window: Control-V takes the clipboard when it
  // changed after arming; with direct capture, typed characters make a burst.
  void waylandKey(const wayland::KeyPress& key) {
    if (!armed || !waylandWindow || !waylandWindow->held()) return;
    if (key.control && !key.shift && !key.otherModifier &&
        (key.plainKeysym == XKB_KEY_v || key.plainKeysym == XKB_KEY_V)) {
      controlVPending = true;
      return;
    }
    if (!captureDirect || key.control || key.otherModifier || key.text.empty()) return;
    auto first = static_cast<unsigned char>(key.text[0]);
    if (first < 0x20 || first == 0x7f) return;
    typed += key.text;
    typedAt = Clock::now();
  }

  void pasteInWaylandWindow() {
    if (!std::exchange(controlVPending, false) || !armed || capturedText || !savedChangeCount) return;
    auto count = changesNow();
    if (!count || *count == *savedChangeCount) return;
    auto text = waylandText();
    captured(text.value_or(""), true);
  }

  // Armed on Wayland: the first change of the clipboard is the text.
  void watchWaylandClipboard() {
    if (!armed || capturedText || !savedChangeCount || !wayland()) return;
    auto count = changesNow();
    if (!count || *count == *savedChangeCount) return;
    auto text = waylandText();
    captured(text.value_or(""), true);
  }

  void arm(bool direct) {
    if (wayland()) return armWayland(direct);
    if (!connected()) return;
    if (!panel) makePanel();
    if (!armed) {
      armed = true;
      capturedText.reset();
      capturedFromClipboard = false;
      typed.clear();
      previousFocus = focusedElsewhere();
      drainEvents();
      savedChangeCount = clipboardChanges;
      savedClipboard = service::Clipboard::shared().sync(
          [] { return service::Clipboard::shared().readAll(kSavedClipboardLimit); });
    }
    captureDirect = direct;
    uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_map_window(connection, panel);
    xcb_configure_window(connection, panel, XCB_CONFIG_WINDOW_STACK_MODE, above);
    // Wait until the window is viewable, then give it the focus.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    activate(panel);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }

  void resumeWaiters(std::optional<std::string> text) {
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& waiter : pending) waiter.resume(text);
  }

  void captured(const std::string& text, bool fromClipboard) {
    if (!armed || capturedText) return;
    capturedText = text;
    capturedFromClipboard = fromClipboard;
    resumeWaiters(text);
  }

  void wait(Waiter handler, double timeout) {
    if (capturedText) {
      handler.resume(capturedText);
      return;
    }
    auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout)));
    handler.deadline = Clock::now() + span;
    waiters.push_back(std::move(handler));
  }

  void disarm() {
    if (!armed) return;
    armed = false;
    captureDirect = false;
    typed.clear();
    auto text = capturedText;
    bool fromClipboard = capturedFromClipboard;
    auto saved = std::move(savedClipboard);
    auto savedCount = savedChangeCount;
    savedClipboard.clear();
    savedChangeCount.reset();
    resumeWaiters(std::nullopt);
    if (std::exchange(waylandHeld, false)) {
      auto& clipboard = service::Clipboard::shared();
      clipboard.sync([&] { return clipboard.holdFocus(false); });
    }
    if (waylandWindow) waylandWindow->release();
    // A text our window read from the clipboard proves a change since arming.
    bool changeSeen = std::exchange(windowCounts, false) && fromClipboard;
    if (!wayland()) {
      if (!connected()) return;
      xcb_unmap_window(connection, panel);
      if (previousFocus) {
        auto attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, previousFocus), nullptr);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) activate(previousFocus);
        std::free(attributes);
      }
      previousFocus = 0;
      xcb_flush(connection);
    }
    if (fromClipboard && text && savedCount && !saved.empty()) {
      timers.emplace_back(Clock::now() + std::chrono::milliseconds(kRestoreDelayMs),
                          [this, text = *text, saved = std::move(saved), savedCount, changeSeen] {
                            if (!changeSeen) {
                              auto changes = changesNow(false);
                              if (!changes || *changes == *savedCount) return;
                            }
                            auto& clipboard = service::Clipboard::shared();
                            bool restored = clipboard.sync([&] {
                              clipboard.holdFocus(true);  // one focus for the read and the write, where needed
                              auto now = clipboard.readText();
                              bool written = now && *now == text && clipboard.writeAll(saved);
                              clipboard.holdFocus(false);
                              return written;
                            });
                            // It outlives this process from now on.
                            if (restored) handClipboardOver();
                          });
    }
  }

  void keyPress(const xcb_key_press_event_t* event) {
    if (!armed || event->event != panel) return;
    // Num Lock (Mod2) is a lock state, not a modifier the user holds.
    uint16_t held = event->state & uint16_t(~XCB_MOD_MASK_2) & 0xff;
    xcb_keysym_t plain = keysym(event->detail, 0);
    if (held == XCB_MOD_MASK_CONTROL && (plain == XKB_KEY_v || plain == XKB_KEY_V)) {
      // The clipboard is read only when it changed after arming.
      drainEvents();
      if (!savedChangeCount || clipboardChanges == *savedChangeCount) return;
      auto text = service::Clipboard::shared().sync([] { return service::Clipboard::shared().readText(); });
      captured(text.value_or(""), true);
      return;
    }
    if (!captureDirect || (held & ~uint16_t(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK))) return;
    bool shifted = (held & XCB_MOD_MASK_SHIFT) != 0;
    xcb_keysym_t sym = keysym(event->detail, shifted ? 1 : 0);
    if ((held & XCB_MOD_MASK_LOCK) && sym >= XKB_KEY_a && sym <= XKB_KEY_z) sym = sym - XKB_KEY_a + XKB_KEY_A;
    char utf8[8] = {};
    int n = xkb_keysym_to_utf8(sym, utf8, sizeof utf8);
    if (n <= 1 || static_cast<unsigned char>(utf8[0]) < 0x20 || utf8[0] == 0x7f) return;
    typed += utf8;
    typedAt = Clock::now();
  }

  void handle(xcb_generic_event_t* event) {
    uint8_t type = event->response_type & 0x7f;
    if (xfixesEvent && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      ++clipboardChanges;
      return;
    }
    switch (type) {
      case XCB_KEY_PRESS:
        keyPress(reinterpret_cast<xcb_key_press_event_t*>(event));
        break;
      case XCB_MAPPING_NOTIFY:
        loadKeyboardMap();
        break;
      default:
        break;
    }
  }

  void drainEvents() {
    if (!connection) return;
    xcb_flush(connection);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));  // a round trip
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      handle(event);
      std::free(event);
    }
  }

  void due() {
    pasteInWaylandWindow();
    watchWaylandClipboard();
    auto now = Clock::now();
    for (auto it = waiters.begin(); it != waiters.end();) {
      if (it->deadline <= now) {
        it->resume(std::nullopt);
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
    if (!typed.empty() && now - typedAt >= std::chrono::milliseconds(kTypingQuietMs)) {
      std::string text = std::move(typed);
      typed.clear();
      if (captureDirect) captured(text, false);
    }
    for (size_t i = 0; i < timers.size();) {
      if (timers[i].first <= now) {
        auto job = std::move(timers[i].second);
        timers.erase(timers.begin() + long(i));
        job();
      } else {
        ++i;
      }
    }
  }

  int pollTimeout() {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (controlVPending) consider(Clock::now());
    for (auto& waiter : waiters) consider(waiter.deadline);
    if (!typed.empty()) consider(typedAt + std::chrono::milliseconds(kTypingQuietMs));
    for (auto& t : timers) consider(t.first);
    // The Wayland clipboard is looked at while a text is awaited.
    if (armed && !capturedText && savedChangeCount && wayland())
      consider(Clock::now() + std::chrono::milliseconds(kWaylandWatchMs));
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left + 1));
  }

  // After every wake-up of the thread: X or Wayland events, then what is due.
  void serve() {
    if (waylandWindow) waylandWindow->serve();
    if (connection && !xcb_connection_has_error(connection)) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        handle(event);
        std::free(event);
      }
      xcb_flush(connection);
    }
    due();
  }

  int descriptor() {
    if (wayland()) return waylandWindow ? waylandWindow->fd() : -1;
    return connection && !xcb_connection_has_error(connection) ? xcb_get_file_descriptor(connection) : -1;
  }
};

PasteSink::PasteSink() : state_(new State()) {
  auto* state = state_;
  state->thread = std::make_unique<platform::PollThread>(
      "ombrel.paste", platform::PollThread::Owner{.descriptor = [state] { return state->descriptor(); },
                                                  .serve = [state] { state->serve(); },
                                                  .timeoutMs = [state] { return state->pollTimeout(); }});
}

namespace {
std::atomic<bool> sinkMade{false};
}  // namespace

PasteSink& PasteSink::shared() {
  static PasteSink* sink = [] {
    sinkMade = true;
    return new PasteSink();
  }();
  return *sink;
}

bool PasteSink::made() { return sinkMade; }

void PasteSink::arm(bool captureDirect) {
  state_->thread->postAndWait([this, captureDirect] { state_->arm(captureDirect); });
}

void PasteSink::disarm() {
  state_->thread->postAndWait([this] { state_->disarm(); });
}

void PasteSink::settle() {
  for (;;) {
    bool pending = false;
    state_->thread->postAndWait([&] { pending = !state_->timers.empty(); });
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

unsigned long PasteSink::window() { return state_->panelId.load(); }

asio::awaitable<std::optional<std::string>> PasteSink::waitForPaste(double timeout) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<std::string>)>(
      [this, timeout](auto handler) {
        auto executor = asio::any_io_executor(asio::get_associated_executor(handler));
        auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler), executor, {}});
        state_->thread->post([this, timeout, waiter] { state_->wait(std::move(*waiter), timeout); });
      },
      asio::use_awaitable);
}

}  // namespace ombrel::speech
