/*
 * Turns a drag that starts on a computer window into a shared window, an Orca chat, a Warp pane or
 * a browser panel. The press message records what lies under the pointer and starts slow lookups
 * on their own threads; the drop message finds that record by drag id and waits for the result off
 * the queue. Per-session state hangs on the session, and background threads post back to its queue
 * before they touch it. The element reader and extensions are shared by the process behind a
 * mutex. installWindowPopouts() must run first, because it registers the handlers.
 */
#include "service/windows/popouts/window_popouts.hpp"

#include <xcb/xcb.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"
#include "service/display/display_focus.hpp"
#include "service/display/display_input.hpp"
#include "service/windows/popouts/atspi_accessibility.hpp"
#include "service/windows/popouts/browser_popout_panel.hpp"
#include "service/windows/popouts/browser_tab_popout.hpp"
#include "service/windows/popouts/orca_projects.hpp"
#include "service/windows/window_capture.hpp"
#include "service/windows/popouts/orca_tab_popout.hpp"
#include "service/windows/popouts/warp_pane_popout.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::popouts {

namespace {

using nlohmann::json;
using windows::WindowCatalog;
using windows::WindowOptions;
using windows::WindowShareSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kStateKey = "popouts";
// A press older than this no longer counts at the drop, which then proceeds as if no press had
// been seen.
constexpr auto kDragLifetime = std::chrono::seconds(120);
const char* kBrowserTabMessage = "Opens the page in Ombrel, then closes this browser tab.";
const char* kUnreadable = "This tab\u2019s web address or close control could not be read.";
const char* kNotReached = "The browser panel did not reach the headset. The computer's tab is still open.";
const char* kKeptOpen = "The page opened in Ombrel. The source browser kept its tab open.";

// What was found at the press, kept for the drop. A default-made future is not valid(), so valid()
// also tells whether an Orca tab or Warp pane was selected at all; whether it could be resolved is
// known only from the future's value.
struct DragStart {
  display::focus::Target target;
  std::optional<WindowCatalog::Info> entry;  // the window's catalog entry at the press
  std::chrono::system_clock::time_point at;
  std::optional<std::string> id;
  std::shared_future<std::optional<OrcaTabPopout::Destination>> orcaTab;
  // Set when the press hit Orca but no usable chat; the drop repeats this text as its error.
  std::optional<std::string> orcaUnavailable;
  std::shared_future<std::optional<WarpPanePopout::Destination>> warpPane;
  std::optional<BrowserTabPopout> browserTab;
};

// One session's popout state between messages. Code on other threads must go through the session's
// queue to reach it.
struct State {
  std::optional<DragStart> dragStart;
  // Drag ids whose panel is still loading. Erasing an id claims the outcome, so a load is either
  // registered or reported as failed, not both.
  std::set<std::string> browserLoads;
  // Panels waiting for the headset to confirm that it shows the page, by window; handoffTimers
  // holds the matching timeouts.
  std::map<uint32_t, BrowserTabHandoff<BrowserTabSource>> handoffs;
  std::map<uint32_t, std::shared_ptr<boost::asio::steady_timer>> handoffTimers;
  std::set<uint32_t> panels;  // windows of browser panels this session opened
  // The Orca Projects sidebar share.
  std::optional<std::string> projectsRequest;
  bool projectsOpening = false;
  std::optional<OrcaProjects> projects;
  std::shared_ptr<OrcaProjectsCrop> crop;
  // The drag id of a press inside the sidebar, with the chat lookup that the press started.
  std::optional<std::pair<std::string, std::shared_future<std::optional<OrcaTabPopout::Destination>>>> projectsDrag;
};

// Guards the two shared parts returned by desktop(), which can be replaced while sessions run.
std::mutex desktopLock;
PopoutDesktop& desktop() {
  static PopoutDesktop d;
  return d;
}
// Creates the default reader on first use. Callers get their own shared pointer, so installing
// other parts does not destroy a reader that a background thread is still using.
std::shared_ptr<Accessibility> accessibility() {
  std::lock_guard guard(desktopLock);
  if (!desktop().accessibility) desktop().accessibility = std::make_shared<AtspiAccessibility>();
  return desktop().accessibility;
}
std::shared_ptr<DropExtensions> extensions() {
  std::lock_guard guard(desktopLock);
  if (!desktop().extensions) desktop().extensions = std::make_shared<DropExtensions>();
  return desktop().extensions;
}

// Creates the state on first use. The cast is unchecked, so nothing else may store another type
// under kStateKey.
State& state(WindowShareSession& session) {
  auto& slot = session.flowState(kStateKey);
  if (!slot) slot = std::make_shared<State>();
  return *std::static_pointer_cast<State>(slot);
}

// Runs blocking work (element reads, the resolver, the panel's load) on a
// thread of its own, so the session's queue and the worker pool never wait.
void detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// Runs work on its own thread and shares its result, which both the press reply and the drop can
// wait for. The work must not throw: an exception would leave the thread and end the process,
// which is why callers catch and return an empty value. The promise is held by shared pointer
// because std::function needs a copyable callable.
template <typename T>
std::shared_future<T> resolveLater(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::shared_future<T> future = promise->get_future().share();
  detached([promise, work = std::move(work)] { promise->set_value(work()); });
  return future;
}

// Back on the session's queue, while the session exists.
void onQueue(const std::weak_ptr<WindowShareSession>& weak, std::function<void(WindowShareSession&)> work) {
  // The session is looked up again when the posted work runs, since it may end in between. The
  // queued function holds it weakly and so does not prolong its life.
  auto session = weak.lock();
  if (!session) return;
  boost::asio::post(session->queue(), [weak, work = std::move(work)] {
    if (auto s = weak.lock()) work(*s);
  });
}

// True only for a real boolean equal to the given value. A missing or mistyped member matches
// neither true nor false, so each flag has to be sent explicitly to have an effect.
bool boolean(const json& message, const char* key, bool value) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>() == value;
}

// The main display's bounds: the X screen.
x11::Rect mainDisplay(x11::Connection& x) {
  return x11::Rect{0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels};
}

std::optional<Point> displayPoint(x11::Connection& x, const json& message, const char* uKey, const char* vKey) {
  auto u = message.find(uKey), v = message.find(vKey);
  if (u == message.end() || v == message.end() || !u->is_number() || !v->is_number()) return std::nullopt;
  double uu = u->get<double>(), vv = v->get<double>();
  // Rejects infinities and NaN before they reach the conversion to screen positions.
  if (!std::isfinite(uu) || !std::isfinite(vv)) return std::nullopt;
  auto p = display::DisplayInput::point(uu, vv, mainDisplay(x));
  return Point{p.x, p.y};
}

std::optional<display::focus::Target> targetAt(x11::Connection& x, Point p) {
  return display::focus::target(p.x, p.y, display::focus::windows(x), false);
}

void status(WindowShareSession& session, const std::string& id, const std::string& title, const std::string& message,
            bool nativeDrag) {
  log("windows " + session.name() + ": drag " + id + " " + title + ": " + message);
  session.send({{"type", "window_drag_status"},
                {"drag_id", id},
                {"title", title},
                {"message", message},
                {"native_drag", nativeDrag}});
}

void noWindowSelected(WindowShareSession& session, const std::optional<std::string>& id) {
  if (id) status(session, *id, "No window selected", "Start the drag on a tab or pane supported by a Ombrel extension.", true);
}

// Names the first obstacle in the order the user has to clear them: extension, permission, then
// the place of the press.
std::string orcaReason() {
  if (!extensions()->handles(kOrcaBundle, std::nullopt)) return "Install and enable the Orca extension in Ombrel Desktop.";
  if (!accessibility()->trusted()) return "Allow Ombrel Desktop in the desktop's Accessibility settings to identify Orca chats.";
  return "Start the drag on an Orca chat tab or sidebar agent entry.";
}

Box box(const x11::Rect& r) { return Box{double(r.x), double(r.y), double(r.width), double(r.height)}; }

// ---- drag start ----

void dragStarted(WindowShareSession& session, const json& message) {
  auto& s = state(session);
  // A missing or malformed id gives none. The press is still recorded, but without the lookups and
  // replies that need an id.
  auto id = dragID(message.contains("drag_id") ? message["drag_id"] : json());
  std::unique_ptr<x11::Connection> x;
  try {
    x = std::make_unique<x11::Connection>(session.display());
  } catch (const x11::Error&) {
  }
  std::optional<Point> point = x ? displayPoint(*x, message, "u", "v") : std::nullopt;
  std::optional<display::focus::Target> target = point ? targetAt(*x, *point) : std::nullopt;
  // Forgets any earlier press too, so that a drop cannot act on a window from a previous drag.
  if (!point || !target || target->desktop) {
    s.dragStart.reset();
    noWindowSelected(session, id);
    return;
  }
  DragStart start;
  start.target = *target;
  start.at = std::chrono::system_clock::now();
  start.id = id;
  // Keeps the bounds from before the drag; shareDropped() later compares them with the new ones to
  // see how far the window travelled.
  auto entries = session.catalog().windows({target->window});
  if (auto e = entries.find(target->window); e != entries.end()) start.entry = e->second;
  // With extensions ruled out, the press serves only to share the window itself.
  if (boolean(message, "allow_extensions", false)) {
    s.dragStart = start;
    return;
  }
  auto ax = accessibility();
  auto drops = extensions();
  auto bundle = ax->bundle(target->pid);
  bool orca = bundle == kOrcaBundle;
  std::optional<std::string> orcaTitle;
  if (orca && id) {
    bool enabled = drops->handles(kOrcaBundle, std::nullopt);
    // The hit test finishes before this handler returns; only resolving the chat is left to a
    // thread.
    auto hit = OrcaTabPopout::hit(*ax, *point, target->pid);
    if (hit.kind == OrcaTabPopout::HitKind::chat && enabled) {
      OrcaTabPopout chat = *hit.chat;
      orcaTitle = chat.title;
      start.orcaTab = resolveLater<std::optional<OrcaTabPopout::Destination>>([chat, drops] {
        // An empty result stands for a failed lookup and is reported at the drop.
        try {
          return chat.resolve(*drops);
        } catch (const std::exception&) {
          return std::optional<OrcaTabPopout::Destination>();
        }
      });
    } else if (hit.kind != OrcaTabPopout::HitKind::window) {
      // Reached for a chat as well when the extension is disabled. A hit of kind window sets no
      // reason, which leaves the drop free to share the whole window.
      start.orcaUnavailable = orcaReason();
    }
  } else if (!orca && id) {
    std::optional<std::string> title;
    if (start.entry) title = start.entry->title;
    if (auto warp = WarpPanePopout::window(*ax, *drops, target->pid, title)) {
      WarpPanePopout pane = *warp;
      start.warpPane = resolveLater<std::optional<WarpPanePopout::Destination>>([pane, drops] {
        try {
          return pane.resolve(*drops);
        } catch (const std::exception&) {
          return std::optional<WarpPanePopout::Destination>();
        }
      });
    }
  }
  bool browserTabs = false;
  if (boolean(message, "control", true) && id && bundle && drops->handles(*bundle, std::string("browser-tab"))) {
    // Remembers that tabs are supported here even if the press missed one, so the reply can give a
    // hint about tabs.
    browserTabs = true;
    // Element trees give a window's own area, without the window manager's frame.
    Box bounds = box(start.entry ? start.entry->bounds : target->bounds);
    start.browserTab = BrowserTabPopout::hit(ax, *point, target->pid, bounds, *bundle);
  }
  // Stored before any reply goes out. The copy refers to the same running lookups, so nothing is
  // resolved twice.
  s.dragStart = start;
  if (!id) return;
  // At most one of these replies is sent, the most specific first. A pending Warp pane sends none
  // here, because its title is not known yet.
  if (start.orcaTab.valid()) {
    log("windows " + session.name() + ": drag " + *id + " Orca tab: " + *orcaTitle);
    session.send({{"type", "window_drag_orca_tab"}, {"drag_id", *id}, {"title", *orcaTitle}});
  } else if (start.browserTab) {
    session.send({{"type", "window_drag_browser_tab"},
                  {"drag_id", *id},
                  {"title", start.browserTab->title},
                  {"message", kBrowserTabMessage}});
  } else if (browserTabs) {
    status(session, *id, "Browser tab",
           ax->trusted() ? "Start the drag on a browser tab."
                         : "Allow Ombrel Desktop in the desktop's Accessibility settings to identify browser tabs.",
           true);
  } else if (orca) {
    if (start.orcaUnavailable)
      status(session, *id, "Orca", *start.orcaUnavailable, false);
    else
      status(session, *id, "Orca", "Start the drag on an Orca chat tab or sidebar agent entry.", true);
  } else if (!start.warpPane.valid()) {
    std::string title = start.entry ? start.entry->title : "Computer window";
    status(session, *id, title, "No enabled Ombrel extension can open this window.", true);
  }
  if (start.warpPane.valid()) {
    std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
    auto pending = start.warpPane;
    std::string dragId = *id;
    detached([weak, pending, dragId] {
      // Blocks only this thread. Waiting here does not use up the result, which a drop may be
      // waiting for at the same time.
      auto destination = pending.get();
      onQueue(weak, [destination, dragId](WindowShareSession& session) {
        if (destination)
          session.send({{"type", "window_drag_warp_pane"}, {"drag_id", dragId}, {"title", destination->title}});
        else
          status(session, dragId, "Warp", "Enable Warp pane recording to open the active pane.", true);
      });
    });
  }
}

// ---- the drop ----

void openBrowserTab(WindowShareSession& session, const BrowserTabPopout& tab, const WindowOptions& options,
                    const std::string& id);
void openOrcaTab(WindowShareSession& session, std::shared_future<std::optional<OrcaTabPopout::Destination>> task,
                 const std::string& id);
void openWarpPane(WindowShareSession& session, std::shared_future<std::optional<WarpPanePopout::Destination>> task,
                  const std::string& id);

// No reply from the X server counts as not held, so a caller cannot get stuck waiting for a
// release.
bool leftButtonDown(x11::Connection& x) {
  auto reply = x11::own(xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr));
  return reply && (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1);
}

// Moves the window so that its own top-left corner (not its frame's) is at the point.
bool move(WindowShareSession& session, const WindowCatalog::Info& entry, Point to) {
  try {
    x11::Connection x(session.display());
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = entry.id;
    event.type = x.atom("_NET_MOVERESIZE_WINDOW");
    // Static gravity (10): the position is the client area's; x and y given;
    // source: a pager, which window managers obey.
    event.data.data32[0] = 10u | (1u << 8) | (1u << 9) | (2u << 12);
    // Going through a signed integer keeps positions left of or above the screen: -20 is sent as
    // 4294967276, which reads back as -20 in 32 signed bits. Converting a negative floating-point
    // value straight to unsigned would be undefined.
    event.data.data32[1] = static_cast<uint32_t>(static_cast<int32_t>(std::lround(to.x)));
    event.data.data32[2] = static_cast<uint32_t>(static_cast<int32_t>(std::lround(to.y)));
    // Window managers listen for such requests on the root window with these two masks, so the
    // event goes there and not to the window itself.
    xcb_send_event(x.get(), 0, x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    x.sync();
    // Means that the request was sent; whether the window moved shows only in a fresh catalog
    // entry.
    return true;
  } catch (const x11::Error&) {
    log("windows " + session.name() + ": window " + std::to_string(entry.id) + " (" + entry.app +
        ") could not be moved back after its drag");
    return false;
  }
}

// Shares the window a drop selected. When moveBack holds the press and drop points, a window that
// followed the pointer is first returned to where it stood at the press.
void shareDropped(WindowShareSession& session, const display::focus::Target& target, const WindowOptions& options,
                  const std::optional<std::string>& id, const std::optional<DragStart>& started,
                  std::optional<std::pair<Point, Point>> moveBack) {
  // Windows of this process, such as browser panels, are not shared again through a drag.
  if (target.pid == getpid()) {
    session.fail(std::nullopt, "no_window", "There is no window there to pop out.", id);
    return;
  }
  // Looked up afresh, since the window may have moved or closed since the press.
  auto entries = session.catalog().windows({target.window});
  auto found = entries.find(target.window);
  if (found == entries.end()) {
    session.fail(std::nullopt, "no_window", "There is no window there to pop out.", id);
    return;
  }
  WindowCatalog::Info entry = found->second;
  if (moveBack && started && started->target.window == target.window && started->entry) {
    const auto& before = started->entry->bounds;
    const auto& now = entry.bounds;
    // dx and dy are how far the window moved, p and q how far the pointer did.
    double dx = now.x - before.x, dy = now.y - before.y;
    double d = std::hypot(dx, dy);
    double p = moveBack->second.x - moveBack->first.x, q = moveBack->second.y - moveBack->first.y;
    // Decides whether the drag carried the window along: same size within 2, moved by at least 4,
    // and by about as much as the pointer. For a pointer path of 200 across and 50 down, dx must
    // lie between 150 and 250 and the whole move be at most 230.2 (206.2 + 24). For 40 across, the
    // fixed allowance of 24 applies, so dx may be 16 to 64.
    if (std::abs(now.width - before.width) <= 2 && std::abs(now.height - before.height) <= 2 && d >= 4 &&
        std::abs(dx - p) <= std::max(0.25 * std::abs(p), 24.0) && d <= std::hypot(p, q) + 24) {
      if (move(session, entry, Point{double(before.x), double(before.y)})) {
        // Reads the bounds again so that the share starts from the restored position; if the
        // window is not found, the earlier entry is kept.
        auto again = session.catalog().windows({target.window});
        if (auto e = again.find(target.window); e != again.end()) entry = e->second;
      }
    }
  }
  session.start(entry, options, id);
}

// Polls every 20 ms until the left button is up, then calls then() once. It goes ahead as well
// when the deadline passes with the button still held, or when the display cannot be reached.
void waitForButtonUp(const std::shared_ptr<WindowShareSession>& session, Clock::time_point deadline,
                     std::function<void()> then) {
  bool down = false;
  try {
    x11::Connection x(session->display());
    down = leftButtonDown(x);
  } catch (const x11::Error&) {
  }
  if (down && Clock::now() < deadline) {
    auto timer = std::make_shared<boost::asio::steady_timer>(session->queue(), std::chrono::milliseconds(20));
    // The handler holds the timer, because destroying it would cancel the wait, and the session,
    // so that both last until the next poll.
    timer->async_wait([session, deadline, then = std::move(then), timer](const boost::system::error_code&) mutable {
      waitForButtonUp(session, deadline, std::move(then));
    });
    return;
  }
  then();
}

void openDragged(WindowShareSession& session, const json& message) {
  const json& drag = message["drag"];
  std::unique_ptr<x11::Connection> x;
  try {
    x = std::make_unique<x11::Connection>(session.display());
  } catch (const x11::Error&) {
    return;
  }
  auto drop = displayPoint(*x, drag, "u", "v");
  if (!drop) return;
  // Without a press point the drop stands in for it, and the pointer then counts as not having
  // moved.
  Point press = displayPoint(*x, drag, "press_u", "press_v").value_or(*drop);
  auto id = dragID(drag.contains("drag_id") ? drag["drag_id"] : json());
  auto& s = state(session);
  std::optional<DragStart> started;
  // Two missing ids compare equal, so a drop without an id matches a press without one.
  if (s.dragStart && s.dragStart->id == id && std::chrono::system_clock::now() - s.dragStart->at < kDragLifetime)
    started = s.dragStart;
  // Cleared whether or not it matched: a press serves one drop at most.
  s.dragStart.reset();
  WindowOptions options(message);
  // A drop marked as a browser tab does not fall back to sharing the window; without a recorded
  // tab it ends in an error.
  if (boolean(drag, "browser", true)) {
    if (id && boolean(drag, "virtual", true) && started && started->browserTab)
      openBrowserTab(session, *started->browserTab, options, *id);
    else
      session.fail(std::nullopt, "browser_tab_unresolved", "Start another drag on the browser tab.", id);
    return;
  }
  // The future being valid is enough here, even if the lookup is unfinished or will fail;
  // openOrcaTab() reports the failure.
  if (id && started && started->orcaTab.valid()) {
    openOrcaTab(session, started->orcaTab, *id);
    return;
  }
  if (id && boolean(drag, "warp", true) && started && started->warpPane.valid()) {
    openWarpPane(session, started->warpPane, *id);
    return;
  }
  if (boolean(drag, "virtual", true)) {
    // The press hit Orca but no usable chat, so the reason found then is returned and the window
    // is not shared.
    if (started && started->orcaUnavailable) {
      session.fail(std::nullopt, "orca_tab_unresolved", *started->orcaUnavailable, id);
      return;
    }
    if (boolean(drag, "allow_window", false)) {
      session.fail(std::nullopt, "window_popout_disabled", "This drag did not select a tab or pane to pop out.", id);
      return;
    }
    // With an id, the window must come from the recorded press; an expired or unmatched press
    // leaves no target. Without an id, the window now under the press point is taken.
    std::optional<display::focus::Target> target;
    if (!id)
      target = targetAt(*x, press);
    else if (started)
      target = started->target;
    if (!target || target->desktop) {
      session.fail(std::nullopt, "no_window", "There is no window there to pop out.", id);
      return;
    }
    shareDropped(session, *target, options, id, started, std::nullopt);
    return;
  }
  // A strong reference keeps the session alive through the delay and the polling that follows.
  auto self = std::static_pointer_cast<WindowShareSession>(session.shared_from_this());
  auto timer = std::make_shared<boost::asio::steady_timer>(session.queue(), std::chrono::milliseconds(30));
  timer->async_wait([self, timer, drop = *drop, press, id, started, options](const boost::system::error_code&) {
    // The window under the drop is looked up only after the button is released, or 600 ms at the
    // latest, when it has normally stopped following the pointer.
    waitForButtonUp(self, Clock::now() + std::chrono::milliseconds(600), [self, drop, press, id, started, options] {
      std::optional<display::focus::Target> target;
      try {
        x11::Connection x(self->display());
        target = targetAt(x, drop);
      } catch (const x11::Error&) {
      }
      // Nothing found at the drop point, or no display connection: the window from the press is
      // used.
      if (!target && started) target = started->target;
      if (!target || target->desktop) {
        self->fail(std::nullopt, "no_window", "There is no window there to pop out.", id);
        return;
      }
      shareDropped(*self, *target, options, id, started, std::make_pair(press, drop));
    });
  });
}

// ---- Orca chats and Warp panes ----

void openOrcaTab(WindowShareSession& session, std::shared_future<std::optional<OrcaTabPopout::Destination>> task,
                 const std::string& id) {
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  detached([weak, task, id] {
    // The lookup has been running since the press, so often little of it is left; what remains
    // blocks this thread and not the queue.
    auto destination = task.get();
    onQueue(weak, [destination, id](WindowShareSession& session) {
      if (destination)
        session.send({{"type", "window_orca_chat"},
                      {"drag_id", id},
                      {"session_id", destination->session},
                      {"title", destination->title},
                      {"executable", destination->executable}});
      else
        session.send({{"type", "window_error"},
                      {"drag_id", id},
                      {"code", "orca_tab_unresolved"},
                      {"message", "This Orca tab could not be matched to an open chat."}});
    });
  });
}

void openWarpPane(WindowShareSession& session, std::shared_future<std::optional<WarpPanePopout::Destination>> task,
                  const std::string& id) {
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  detached([weak, task, id] {
    auto destination = task.get();
    onQueue(weak, [destination, id](WindowShareSession& session) {
      if (!destination) {
        session.send({{"type", "window_error"},
                      {"drag_id", id},
                      {"code", "warp_pane_unresolved"},
                      {"message", "This Warp window's pane could not be found. Is Warp recording its panes "
                                  "(ombrel-warp status)?"}});
        return;
      }
      json answer = {{"type", "window_warp_pane"},
                     {"drag_id", id},
                     {"title", destination->title},
                     {"executable", destination->executable},
                     {"args", destination->arguments()}};
      // The size is sent as a pair or not at all; a single known dimension is left out.
      if (destination->cols && destination->rows) {
        answer["cols"] = *destination->cols;
        answer["rows"] = *destination->rows;
      }
      session.send(answer);
    });
  });
}

// ---- browser tab handoff ----

void dropHandoff(WindowShareSession& session, uint32_t window) {
  auto& s = state(session);
  // Does nothing for a window without a handoff, so callers need not check. Cancelling makes the
  // timer's handler run with an error, on which it returns at once.
  s.handoffs.erase(window);
  if (auto t = s.handoffTimers.find(window); t != s.handoffTimers.end()) {
    t->second->cancel();
    s.handoffTimers.erase(t);
  }
}

// Continues on the session's queue once a panel has loaded: turns the panel's window into a share
// and starts the time limit for the headset's confirmation.
void registerPanel(WindowShareSession& session, uint32_t window, const std::string& title, const BrowserTabSource& source,
                   const WindowOptions& options, const std::string& id) {
  auto& s = state(session);
  // An id that is no longer listed means nobody waits for this load, so the panel is closed
  // instead of being left open unused.
  if (!s.browserLoads.erase(id)) {
    BrowserPopoutPanel::close(window);
    return;
  }
  auto entries = session.catalog().windows({window});
  auto found = entries.find(window);
  if (found == entries.end()) {
    BrowserPopoutPanel::close(window);
    session.fail(std::nullopt, "browser_tab_unresolved", "The browser panel could not be captured.", id);
    return;
  }
  WindowCatalog::Info entry = found->second;
  // Recorded before the start, because the hook that runs when a share ends closes only panels
  // listed here.
  s.panels.insert(window);
  entry.app = "Browser";
  entry.title = title;
  // Must also precede the start: the event hook adds the handoff's token to the window's events,
  // and the headset has to send that token back.
  s.handoffs[window] = BrowserTabHandoff<BrowserTabSource>{id, source, Clock::now() + BrowserTabHandoff<BrowserTabSource>::kLifetime};
  session.start(entry, options, id);
  if (!state(session).handoffs.contains(window)) return;  // the start failed at once
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  auto timer = std::make_shared<boost::asio::steady_timer>(session.queue(), BrowserTabHandoff<BrowserTabSource>::kLifetime);
  s.handoffTimers[window] = timer;
  timer->async_wait([weak, window, id](const boost::system::error_code& error) {
    // An error here means the wait was cancelled, for example because the handoff finished or was
    // dropped.
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    auto& st = state(*self);
    auto h = st.handoffs.find(window);
    // The same window number may by now belong to another handoff; the token tells them apart.
    if (h == st.handoffs.end() || h->second.token != id) return;
    st.handoffTimers.erase(window);
    if (self->windows().contains(window)) {
      self->send({{"type", "window_browser_notice"}, {"message", kNotReached}});
      self->closeWindow(window, "browser_tab_timeout");
    } else {
      // The window is not yet among the open ones, so this branch also removes the handoff and
      // closes the panel itself. Erasing from panels first makes sure the panel is closed once,
      // even if the end hook has already done it.
      self->fail(window, "browser_tab_timeout", kNotReached, id);
      self->closeWindow(window, "browser_tab_timeout");
      dropHandoff(*self, window);
      if (st.panels.erase(window)) BrowserPopoutPanel::close(window);
    }
  });
}

// Loads the tab's page in a panel while the computer's tab stays open; finishBrowserHandoff()
// closes that tab later, after the headset has confirmed. Each failure before then leaves the tab
// as it was.
void openBrowserTab(WindowShareSession& session, const BrowserTabPopout& tab, const WindowOptions& dropOptions,
                    const std::string& id) {
  auto& s = state(session);
  // Open, opening and still loading windows count together. With 14 of them this one may still
  // become the 15th; with 15 it is refused.
  if (session.windows().size() + session.opening().size() + s.browserLoads.size() > 14) {
    session.fail(std::nullopt, "too_many", "Close a popped-out window before opening a browser tab.", id);
    return;
  }
  // A repeated drop with the same id is ignored while the first is loading.
  if (!s.browserLoads.insert(id).second) return;
  WindowOptions options = dropOptions;
  // These limits only lower what was asked for. A request of 60 fps and 20 unfocused becomes 30
  // and 15; one of 10 and 20 becomes 10 and 10.
  options.maxPixels = std::min<int64_t>(options.maxPixels, 1'024'000);
  options.fps = std::min<int64_t>(options.fps, 30);
  options.unfocusedFps = std::min<int64_t>({options.unfocusedFps, options.fps, 15});
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  auto drops = extensions();
  detached([weak, tab, options, id, drops] {
    auto failed = [&](const std::string& text) {
      onQueue(weak, [id, text](WindowShareSession& session) {
        // Reports the failure only if the load is still listed, and frees its place in the window
        // count.
        if (!state(session).browserLoads.erase(id)) return;
        session.fail(std::nullopt, "browser_tab_unresolved", text + " The computer's tab is still open.", id);
      });
    };
    std::optional<std::string> title;
    try {
      title = tab.resolveTitle(*drops);
    } catch (const std::exception& e) {
      failed(e.what());
      return;
    }
    if (!title) return failed(kUnreadable);
    // Reads the address and the tab's identity before the panel opens, as both are needed later to
    // close the right tab.
    auto source = tab.prepare();
    if (!source) return failed(kUnreadable);
    uint32_t window = 0;
    try {
      // Blocks until the panel is ready or throws, which is one reason this runs on a thread of
      // its own.
      window = BrowserPopoutPanel::openAndWait(source->url, *title);
    } catch (const std::exception& e) {
      failed(e.what());
      return;
    }
    if (!weak.lock()) {
      BrowserPopoutPanel::close(window);
      return;
    }
    auto session = weak.lock();
    boost::asio::post(session->queue(), [weak, window, title = *title, source = *source, options, id] {
      auto self = weak.lock();
      // onQueue() would drop the work silently when the session is gone. Here the panel exists
      // already and would stay open, so it is closed.
      if (!self) {
        BrowserPopoutPanel::close(window);
        return;
      }
      registerPanel(*self, window, title, source, options, id);
    });
  });
}

void finishBrowserHandoff(WindowShareSession& session, const json& message) {
  auto window = WindowShareSession::windowID(message);
  auto token = message.find("browser_handoff");
  if (!window || token == message.end() || !token->is_string()) return;
  // A late confirmation for a window that is no longer shared must not close the computer's tab.
  if (!session.windows().contains(*window)) return;
  auto& s = state(session);
  // The message has to carry the token that went out with this window's events.
  auto source = BrowserTabHandoff<BrowserTabSource>::claim(s.handoffs, *window, token->get<std::string>());
  if (!source) return;
  if (auto t = s.handoffTimers.find(*window); t != s.handoffTimers.end()) {
    // Stops the timeout, which would otherwise close a panel that has arrived.
    t->second->cancel();
    s.handoffTimers.erase(t);
  }
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  uint32_t id = *window;
  detached([weak, source = *source, id] {
    bool closed = false;
    // Both ends are checked again right before closing: the panel must still show the page, and
    // the source tab must still match its address. If the user has moved on in either, the tab
    // stays open.
    if (BrowserPopoutPanel::shows(source.url, id) && source.tab.matches(source.url)) {
      // The tab's own close action is preferred; its close button is pressed only when there is no
      // such action.
      if (containsText(BrowserTabPopout::actions(source.tab.tab), "AXClose"))
        closed = source.tab.tab->perform("AXClose");
      else if (auto button = source.tab.closeButton())
        closed = button->perform("AXPress");
    }
    onQueue(weak, [closed, id](WindowShareSession& session) {
      // No notice when the tab closed as intended, or when the panel has gone in the meantime.
      if (session.windows().contains(id) && !closed)
        session.send({{"type", "window_browser_notice"}, {"message", kKeptOpen}});
    });
  });
}

// ---- the Orca Projects sidebar ----

constexpr uint32_t kProjects = windows::kOrcaProjectsWindow;

void projectsError(WindowShareSession& session, const std::string& request, const std::string& message) {
  session.send({{"type", "window_projects_error"}, {"request_id", request}, {"message", message}});
}

x11::Rect pointsOf(const Box& b) {
  return x11::Rect{static_cast<int32_t>(std::lround(b.x)), static_cast<int32_t>(std::lround(b.y)),
                   static_cast<int32_t>(std::lround(b.width)), static_cast<int32_t>(std::lround(b.height))};
}

// The sidebar's rectangle in fractions of the window.
std::optional<Box> regionOf(const Box& sidebar, const Box& window) {
  // An empty window has no fractions and would divide by zero. Otherwise a sidebar at (100, 90)
  // sized 250 by 760, in a window at (100, 50) sized 1000 by 800, gives 0, 0.05, 0.25 and 0.95.
  if (window.empty()) return std::nullopt;
  return Box{(sidebar.x - window.x) / window.width, (sidebar.y - window.y) / window.height, sidebar.width / window.width,
             sidebar.height / window.height};
}

// Clearing the request also stops an opening still in progress, which compares its request when it
// returns to the queue. The crop and the sidebar's elements are released by the end hook.
void closeProjects(WindowShareSession& session) {
  auto& s = state(session);
  s.projectsRequest.reset();
  s.projectsOpening = false;
  s.projectsDrag.reset();
  session.closeWindow(kProjects, "closed");
}

void openProjects(WindowShareSession& session, const json& message) {
  auto request = dragID(message.contains("request_id") ? message["request_id"] : json());
  if (!request) return;
  // There is one sidebar share at a time. The old one ends even if the new request then fails one
  // of the checks below.
  closeProjects(session);
  auto& s = state(session);
  if (session.windows().size() + session.opening().size() + s.browserLoads.size() > 14)
    return projectsError(session, *request, "Close a computer window to make room for Orca Projects.");
  if (!extensions()->handles(kOrcaBundle, std::nullopt))
    return projectsError(session, *request, "Enable the Orca extension in Ombrel Desktop.");
  auto ax = accessibility();
  if (!ax->trusted()) return projectsError(session, *request, "Allow Ombrel Desktop in the desktop's Accessibility settings.");
  std::optional<WindowCatalog::Info> orca;
  // Takes the first Orca window in the catalog's on-screen order.
  for (const auto& w : session.catalog().onScreen())
    if (ax->bundle(w.pid) == kOrcaBundle) {
      orca = w;
      break;
    }
  if (!orca) return projectsError(session, *request, "Open an Orca window on your computer.");
  s.projectsRequest = *request;
  s.projectsOpening = true;
  WindowOptions options(message);
  std::weak_ptr<WindowShareSession> weak = session.weak_from_this();
  detached([weak, id = orca->id, request = *request, options, display = session.display()] {
    std::optional<std::string> error;
    try {
      // Called for its exception alone: it tells whether the window can be captured, and the
      // result is not used.
      windows::WindowCapture::find(id, display);
    } catch (const std::exception& e) {
      error = e.what();
      // A display error carries a message of its own, which replaces the general text.
      if (auto* d = dynamic_cast<const display::DisplayError*>(&e)) error = d->message();
    }
    onQueue(weak, [id, request, options, error](WindowShareSession& session) {
      auto& s = state(session);
      // Another request, or a close, came while the thread was working; this result no longer
      // matters.
      if (s.projectsRequest != request) return;
      s.projectsOpening = false;
      if (error) return projectsError(session, request, *error);
      // The window may have moved during the check, so its bounds are read again before the
      // sidebar is measured.
      auto entries = session.catalog().windows({id});
      auto entry = entries.find(id);
      std::optional<OrcaProjects> projects;
      std::optional<Box> rect;
      if (entry != entries.end()) {
        projects = OrcaProjects::find(*accessibility(), entry->second.pid, box(entry->second.bounds));
        if (projects) rect = projects->bounds(box(entry->second.bounds));
      }
      auto region = rect ? regionOf(*rect, box(entry->second.bounds)) : std::nullopt;
      if (!region) return projectsError(session, request, "Open the Projects sidebar in Orca.");
      s.projects = projects;
      s.crop = std::make_shared<OrcaProjectsCrop>();
      // Set before the share starts, so that the first frame already meets a crop with a region.
      s.crop->setRegion(region);
      WindowShareSession::Part part;
      // The share has its own fixed id, not that of the X window, so the two are tracked
      // separately.
      part.id = kProjects;
      part.prepare = [rect = *rect](windows::SharedWindow& w) {
        w.title = "Projects";
        w.orcaProjects = true;
        w.projectsBounds = pointsOf(rect);
      };
      // The filter owns a reference to the crop, so it keeps working for a late frame after the
      // state has let go of its own. An empty frame is passed on as empty.
      part.filter = [crop = s.crop](const windows::Frame& frame) -> windows::Frame {
        return frame ? crop->crop(*frame) : nullptr;
      };
      part.extra = {{"request_id", request}};
      session.startPart(entry->second, options, part);
    });
  });
}

// The periodic watch of the sidebar share: its rectangle follows the window,
// no video while the window is off screen, and a sidebar that stays lost
// while the window is on screen ends the share.
void watchProjects(WindowShareSession& session, windows::SharedWindow& window, const WindowCatalog::Info& info) {
  // Returns at once for every share other than the sidebar's.
  if (!window.orcaProjects) return;
  auto& s = state(session);
  if (!s.crop) return;
  if (!info.onScreen) {
    // With the bounds cleared as well, pressProjects() refuses presses until the window is back on
    // screen.
    s.crop->setRegion(std::nullopt);
    window.projectsBounds.reset();
    return;
  }
  Box bounds = box(info.bounds);
  // The known elements are asked first; the tree is searched again only when they no longer give a
  // rectangle.
  std::optional<Box> rect = s.projects ? s.projects->bounds(bounds) : std::nullopt;
  if (!rect) {
    s.projects = OrcaProjects::find(*accessibility(), info.pid, bounds);
    if (s.projects) rect = s.projects->bounds(bounds);
  }
  if (!rect) {
    session.closeWindow(window.id, "projects_hidden");
    return;
  }
  // The region is in fractions, so it is refreshed on each pass, whereas the headset is told only
  // when the rounded bounds differ.
  s.crop->setRegion(regionOf(*rect, bounds));
  auto points = pointsOf(*rect);
  if (window.projectsBounds != points) {
    window.projectsBounds = points;
    session.send(window.event("window_changed"));
  }
}

void pressProjects(WindowShareSession& session, const json& message) {
  auto& s = state(session);
  // Dropped before any check, so a press that fails leaves nothing behind for a later drop.
  s.projectsDrag.reset();
  auto id = dragID(message.contains("drag_id") ? message["drag_id"] : json());
  if (!id) return;
  auto found = session.windows().find(kProjects);
  if (found == session.windows().end()) return;
  auto& window = *found->second;
  if (!window.projectsBounds || !window.onScreen) return;
  auto u = message.find("u"), v = message.find("v");
  if (u == message.end() || v == message.end() || !u->is_number() || !v->is_number()) return;
  double uu = u->get<double>(), vv = v->get<double>();
  // Positions outside 0 to 1 are refused, not clamped; clamping would select a row at the edge
  // that was not pressed.
  if (!std::isfinite(uu) || !std::isfinite(vv) || uu < 0 || uu > 1 || vv < 0 || vv > 1) return;
  auto drops = extensions();
  if (!drops->handles(kOrcaBundle, std::nullopt)) return;
  // The position is relative to the sidebar, so it is mapped into the sidebar's rectangle on the
  // screen before the elements are searched.
  auto p = display::DisplayInput::point(uu, vv, *window.projectsBounds);
  auto hit = OrcaTabPopout::hit(*accessibility(), Point{p.x, p.y}, window.pid);
  if (hit.kind != OrcaTabPopout::HitKind::chat) return;
  OrcaTabPopout chat = *hit.chat;
  // The lookup starts at the press, so that the drop finds it under way or finished.
  auto task = resolveLater<std::optional<OrcaTabPopout::Destination>>([chat, drops] {
    try {
      return chat.resolve(*drops);
    } catch (const std::exception&) {
      return std::optional<OrcaTabPopout::Destination>();
    }
  });
  s.projectsDrag = std::make_pair(*id, task);
  session.send({{"type", "window_drag_orca_tab"}, {"drag_id", *id}, {"title", chat.title}});
}

void dropProjects(WindowShareSession& session, const json& message) {
  auto id = dragID(message.contains("drag_id") ? message["drag_id"] : json());
  if (!id) return;
  auto& s = state(session);
  if (s.projectsDrag && s.projectsDrag->first == *id) {
    auto task = s.projectsDrag->second;
    // Taken out before use: a second drop with the same id gets the error below.
    s.projectsDrag.reset();
    openOrcaTab(session, task, *id);
    return;
  }
  session.fail(std::nullopt, "orca_tab_unresolved", "Start the drag on an Orca agent row.", id);
}

}  // namespace

// Accepts a 36-character id of hex digits in groups of 8-4-4-4-12 and returns it in lower case, so
// "0A1B..." and "0a1b..." name the same drag. Anything else, including a value that is not text,
// gives none.
std::optional<std::string> dragID(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      out += c;
      continue;
    }
    // The cast is needed because these character functions are undefined for negative values,
    // which plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// May be called again to swap the parts; null ones are created with defaults on their next use.
// The handlers are registered only once per process, since a second round would add them twice.
void installWindowPopouts(PopoutDesktop parts) {
  {
    std::lock_guard guard(desktopLock);
    desktop() = std::move(parts);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    WindowShareSession::addHandler("window_drag_start", dragStarted);
    WindowShareSession::addHandler("window_open:drag", openDragged);
    WindowShareSession::addHandler("window_browser_ready", finishBrowserHandoff);
    WindowShareSession::addHandler("window_projects_open", openProjects);
    WindowShareSession::addHandler("window_projects_close", [](WindowShareSession& session, const json&) {
      closeProjects(session);
    });
    WindowShareSession::addHandler("window_projects_press", pressProjects);
    WindowShareSession::addHandler("window_projects_drop", dropProjects);
    WindowShareSession::addWatchHook(watchProjects);
    // Key presses and text for windows of this process go straight to the browser panel.
    WindowShareSession::setOwnWindowInput(
        {[](uint32_t window, uint8_t keycode, bool down) { BrowserPopoutPanel::postKeycode(keycode, down, window); },
         [](uint32_t window, const std::string& text) { BrowserPopoutPanel::postText(text, window); }});
    // The first hook adds the handoff token to the events of a window that has a pending handoff.
    // The second cleans up when a share ends, and its erase from panels ensures that an ordinary
    // shared window is not closed on the computer.
    WindowShareSession::addWindowHooks(
        [](WindowShareSession& session, uint32_t id, json& event) {
          auto& s = state(session);
          if (auto h = s.handoffs.find(id); h != s.handoffs.end()) event["browser_handoff"] = h->second.token;
        },
        [](WindowShareSession& session, uint32_t id) {
          // A panel's share ended: the handoff and the panel go too.
          dropHandoff(session, id);
          auto& s = state(session);
          if (s.panels.erase(id)) BrowserPopoutPanel::close(id);
          if (id == kProjects) {
            s.projects.reset();
            s.crop.reset();
            s.projectsDrag.reset();
          }
        });
  });
}

}  // namespace ombrel::popouts
