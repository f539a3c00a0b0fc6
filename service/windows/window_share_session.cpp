/*
 * Runs the windows shared with one headset: requests come in as JSON, and events go out through
 * the send callback. handle() and close() post to queue_, where the session's state is kept; slow
 * work, such as finding a window, asking the portal or starting a capture, runs on worker threads
 * that post their result back. Until that result arrives the id waits in opening_, and taking it
 * out cancels the opening. add() then moves the window into windows_, gives it a track and
 * negotiates, and closeWindow() or closeAll() undoes this. A timer compares the shared windows
 * with the desktop and reports changes.
 */
#include "service/windows/window_share_session.hpp"

#include <xcb/xtest.h>

#include <boost/asio/post.hpp>

#include <cmath>

#include "common/log.hpp"
#include "platform/portal/screen_cast.hpp"
#include "platform/portal/session_type.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "service/display/display_capture.hpp"
#include "service/windows/portal_window_frames.hpp"
#include "service/windows/window_capture.hpp"
#include "service/windows/window_pattern.hpp"

namespace ombrel::windows {

namespace asio = boost::asio;
using display::DisplayError;
using display::monotonicNs;
using nlohmann::json;

namespace {

// The text names the number, so it must change together with kWindowLimit.
constexpr const char* kTooMany = "At most 15 computer windows can be popped out at once.";
constexpr const char* kNoLongerOpen = "That window is no longer open on the computer.";
constexpr const char* kKeysRefused = "Select this window on your computer to type in it from the headset.";

// Guards the process-wide tables below: message handlers, window hooks, watch hooks and the
// own-window input. It cannot be locked twice by one thread, so callbacks are copied out under it
// and called after it is released; one that registers another would otherwise hang.
std::mutex handlersLock;
// The table is made at first use, so other files may register during static initialisation in
// whatever order they come.
std::map<std::string, WindowShareSession::Handler>& handlers() {
  static std::map<std::string, WindowShareSession::Handler> all;
  return all;
}

// Whether synthesized input can reach the display (XTest there).
bool inputPossible(const std::string& display) {
  // Opens a connection just for this question and drops it. A display that cannot be reached
  // counts as one without input.
  try {
    x11::Connection x(display);
    return x.hasExtension(&xcb_test_id);
  } catch (const std::exception&) {
    return false;
  }
}

// The size a portal entry shares, before it shared anything: the desktop's
// first output's, in pixels (a monitor's stream has that size; a window's is
// at most that); none where the compositor says no size.
std::optional<std::pair<int, int>> outputSize() {
  try {
    wayland::Connection compositor;
    for (const auto& output : compositor.outputs())
      if (output.pixelWidth > 0 && output.pixelHeight > 0) return std::make_pair(output.pixelWidth, output.pixelHeight);
  } catch (const wayland::Error&) {
  }
  // Reached when the compositor cannot be asked or no output states a size; list() then falls back
  // to its default.
  return std::nullopt;
}

// A value of another type counts as missing, so callers need to handle one case only.
std::optional<std::string> textOf(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// ---- sizes ----

WindowSize streamSize(double w, double h, double scale, const WindowOptions& options) {
  // The empty result means there is nothing to stream; started() and watch() pause the capture for
  // it.
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return {};
  double s = std::isfinite(scale) && scale > 0 ? scale : 1;
  double pw = w * s, ph = h * s;
  // The picture is only ever shrunk, by the stricter of the two limits. A window of 3000x2000 at
  // scale 2 is 6000x4000 pixels; with limits of 3840 a side and 8'000'000 pixels the factors are
  // 0.64 and 0.577, so it becomes 3464x2308.
  double f = std::min({1.0, static_cast<double>(options.maxSide) / std::max(pw, ph),
                       std::sqrt(static_cast<double>(options.maxPixels) / (pw * ph))});
  // Both sides are rounded down to even numbers, since I420 halves its colour planes, and are at
  // least 64: 101x33 gives 100x64. The minimum can change the proportions of a very thin window.
  int width = std::max(64, 2 * static_cast<int>(std::floor(pw * f / 2)));
  int height = std::max(64, 2 * static_cast<int>(std::floor(ph * f / 2)));
  return {width, height};
}

int64_t windowBitrate(int width, int height, const WindowOptions& options) {
  // A tenth of a bit for each pixel of each frame at the focused rate: 1920x1080 at 60 gives
  // 12'441'600. A small window, 640x400 at 30, would get 768'000 and is raised to 2'000'000; that
  // floor holds even against a lower maxBitrate.
  auto wanted = static_cast<int64_t>(static_cast<double>(width) * height * static_cast<double>(options.fps) * 0.1);
  return std::max<int64_t>(2'000'000, std::min(options.maxBitrate, wanted));
}

// ---- the shared window ----

x11::Rect SharedWindow::currentBounds() const {
  // Gives a copy, because the watch and the input's area callback can use the bounds from
  // different threads.
  std::lock_guard guard(boundsLock);
  return bounds;
}

void SharedWindow::setBounds(const x11::Rect& r, uint64_t at) {
  // The bounds and the time they were seen change together, as the area callback judges by the
  // time whether the bounds are still fresh.
  std::lock_guard guard(boundsLock);
  bounds = r;
  boundsCheckedAt = at;
}

std::string SharedWindow::label() const {
  if (test) return "test window " + std::to_string(id);
  return "window " + std::to_string(id) + " (" + app + ")";
}

json SharedWindow::event(const std::string& type) const {
  // "width" and "height" are the stream's pixels, while the "point" sizes are the area on the
  // desktop: projectsBounds where it is set, else the whole window.
  x11::Rect b = projectsBounds.value_or(currentBounds());
  return {{"type", type},         {"window", id},           {"app", app},           {"title", title},
          {"width", width},       {"height", height},       {"point_width", b.width}, {"point_height", b.height},
          {"test", test},         {"orca_projects", orcaProjects}};
}

// ---- the session ----

std::vector<std::pair<WindowShareSession::OpenedHook, WindowShareSession::EndedHook>>& windowHooks() {
  static std::vector<std::pair<WindowShareSession::OpenedHook, WindowShareSession::EndedHook>> all;
  return all;
}

// Either hook may be empty; both are tested before they are called. Hooks stay for the life of the
// process and apply to every session.
void WindowShareSession::addWindowHooks(OpenedHook opened, EndedHook ended) {
  std::lock_guard guard(handlersLock);
  windowHooks().emplace_back(std::move(opened), std::move(ended));
}

// Also called for ids that never reached add(), such as an opening that failed or was closed
// early, so that a hook can let go of what it keeps for the id.
void WindowShareSession::windowEnded(uint32_t id) {
  std::vector<std::pair<OpenedHook, EndedHook>> hooks;
  {
    std::lock_guard guard(handlersLock);
    hooks = windowHooks();
  }
  for (auto& [opened, ended] : hooks)
    if (ended) ended(*this, id);
}

// A second handler for the same type replaces the first. dispatch() tries its built-in types
// before this table, so a handler registered under one of those names is not reached by it.
void WindowShareSession::addHandler(const std::string& type, Handler handler) {
  std::lock_guard guard(handlersLock);
  handlers()[type] = std::move(handler);
}

WindowShareSession::WindowShareSession(std::string name, Send send, Settings settings)
    : name_(std::move(name)),
      send_(std::move(send)),
      settings_(std::move(settings)),
      queue_(platform::makeQueue("ombrel.window.share")),
      catalog_(settings_.display),
      lastStatsAt_(display::uptimeSeconds()),
      inputAllowed_(inputPossible(settings_.display)) {}

// Handlers posted with a shared pointer keep the session alive, so none of them is still waiting
// when this runs. Unlike close(), it sends no events and calls no hooks.
WindowShareSession::~WindowShareSession() {
  for (auto& [id, window] : windows_)
    if (window->frames) window->frames->stop();
  if (peer_) peer_->close();
}

std::shared_ptr<WindowShareSession> WindowShareSession::create(std::string name, Send send) {
  return create(std::move(name), std::move(send), Settings{});
}

std::shared_ptr<WindowShareSession> WindowShareSession::create(std::string name, Send send, Settings settings) {
  // weak_from_this() and shared_from_this() work only on an object that a shared_ptr owns, so a
  // session has to be made this way.
  return std::shared_ptr<WindowShareSession>(new WindowShareSession(std::move(name), std::move(send), std::move(settings)));
}

// Returns before the message is acted on; the posted work holds the session until then.
void WindowShareSession::handle(json message) {
  asio::post(queue_, [self = shared_from_this(), message = std::move(message)] { self->dispatch(message); });
}

void WindowShareSession::close() {
  asio::post(queue_, [self = shared_from_this()] { self->closeAll("disconnected"); });
}

void WindowShareSession::send(const json& message) {
  if (send_) send_(message);
}

// Takes the low 32 bits of whatever number was sent: -1 gives 4294967295, 4294967298 gives 2, and
// 7.9 gives 7. Only a missing, non-numeric or infinite value gives none.
std::optional<uint32_t> WindowShareSession::windowID(const json& message) {
  auto it = message.find("window");
  if (it == message.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer()) return static_cast<uint32_t>(static_cast<uint64_t>(it->get<int64_t>()));
  double d = std::trunc(it->get<double>());
  if (!std::isfinite(d)) return std::nullopt;
  double low = std::fmod(d, 4294967296.0);
  // fmod keeps the sign of its first argument, so a negative remainder is moved up to match the
  // integer casts above.
  if (low < 0) low += 4294967296.0;
  return static_cast<uint32_t>(low);
}

void WindowShareSession::dispatch(const json& message) {
  auto type = textOf(message, "type");
  if (!type) return;
  // Gives null for a missing id or one that is not shared, and the message is then dropped without
  // an error. The pointer holds only as long as the window is in windows_, so it is used at once.
  auto shared = [&]() -> SharedWindow* {
    auto id = windowID(message);
    if (!id) return nullptr;
    auto found = windows_.find(*id);
    return found == windows_.end() ? nullptr : found->second.get();
  };
  if (*type == "window_list") {
    list();
  } else if (*type == "window_open") {
    open(message);
  } else if (*type == "window_test") {
    openTests(message);
  } else if (*type == "window_close") {
    // Goes by the id and not by shared(), because a window that is still opening is not in
    // windows_ yet but must be cancelled too.
    if (auto id = windowID(message)) closeWindow(*id, "closed");
  } else if (*type == "window_stop") {
    closeAll("closed");
  } else if (*type == "window_pause") {
    if (auto* w = shared()) pause(*w, message);
  } else if (*type == "window_focus") {
    if (auto* w = shared()) focus(*w);
  } else if (*type == "window_input") {
    auto* w = shared();
    auto in = message.find("input");
    if (w && in != message.end() && in->is_object()) input(*in, *w);
  } else if (*type == "window_answer") {
    answer(message);
  } else if (*type == "window_candidate") {
    remoteCandidate(message);
  } else {
    // The handler runs on the session's queue, so it may use the session directly. A type that no
    // one registered is ignored.
    Handler handler;
    {
      std::lock_guard guard(handlersLock);
      if (auto found = handlers().find(*type); found != handlers().end()) handler = found->second;
    }
    if (handler) handler(*this, message);
  }
}

// "open" is true only for windows already in windows_; one still being opened is listed as not
// open.
void WindowShareSession::list() {
  json entries = json::array();
  for (const auto& info : catalog_.onScreen()) {
    entries.push_back({{"window", info.id},
                       {"app", info.app},
                       {"title", info.title},
                       {"x", info.bounds.x},
                       {"y", info.bounds.y},
                       {"point_width", info.bounds.width},
                       {"point_height", info.bounds.height},
                       {"open", windows_.contains(info.id)}});
  }
  // A Wayland desktop lists its native windows to no one: where its portal
  // shares single windows the person picks one there, else it shares whole
  // screens (X programs' windows through XWayland are listed above).
  if (uint32_t sources = portalSources()) {
    // Windows win where the portal offers both: source types 3 list the window entry, 1 the screen
    // entry.
    const bool windows = sources & portal::kWindowSource;
    const uint32_t entry = windows ? kPortalWindowEntry : kPortalScreenEntry;
    // What it shared last, else the screen's size (1920x1080 where the
    // compositor says none).
    std::pair<int, int> size{1920, 1080};
    if (auto shared = portalSizes_.find(entry); shared != portalSizes_.end()) size = shared->second;
    else if (auto output = outputSize()) size = *output;
    // The entry stays "open": false however often it was used, since each share made from it gets
    // an id of its own.
    entries.push_back({{"window", entry},
                       {"app", "Desktop portal"},
                       {"title", windows ? "Choose a window…" : "Whole screen (this desktop shares no single windows)"},
                       {"x", 0},
                       {"y", 0},
                       {"point_width", size.first},
                       {"point_height", size.second},
                       {"open", false}});
  }
  send({{"type", "window_list"}, {"windows", entries}});
}

// Only portal openings have frames to stop here. For an X window, taking the id out of opening_ is
// enough.
void WindowShareSession::stopOpening(uint32_t id) {
  auto found = openingFrames_.find(id);
  if (found == openingFrames_.end()) return;
  auto frames = found->second;
  openingFrames_.erase(found);
  // Its opening waits for the portal on a worker thread: it gives up now.
  asio::post(platform::workers(), [frames] { frames->stop(); });
}

uint32_t WindowShareSession::portalSources() {
  // The portal is asked once per session and the answer kept, a failure too: 0 is stored first and
  // stays if the question throws. An explicit display in the settings, or a session that is not
  // Wayland, gives 0 without asking.
  if (!portalSources_) {
    portalSources_ = 0;
    if (settings_.display.empty() && platform::sessionType() == platform::SessionType::wayland) {
      try {
        portalSources_ = portal::screenCastOffer().sourceTypes & (portal::kWindowSource | portal::kMonitorSource);
      } catch (const portal::PortalError& error) {
        log(std::string("windows: no sharing through the desktop's portal: ") + error.what());
      }
    }
  }
  return *portalSources_;
}

// The entry is only a choice in the list. Refusals before the share has an id name the entry;
// later errors name the share's id.
void WindowShareSession::openPortal(uint32_t entry, const WindowOptions& options) {
  const uint32_t sources = portalSources();
  const uint32_t wanted = entry == kPortalWindowEntry ? portal::kWindowSource : portal::kMonitorSource;
  if (!(sources & wanted)) {
    fail(entry, "closed", kNoLongerOpen);
    return;
  }
  // Openings count as well, or several started together could pass the limit: 14 shared and 1
  // opening refuse the next.
  if (windows_.size() + opening_.size() >= kWindowLimit) {
    fail(entry, "too_many", kTooMany);
    return;
  }
  const uint32_t id = nextPortalID_++;
  opening_.insert(id);
  auto window = std::make_shared<SharedWindow>();
  window->id = id;
  window->sourceID = id;
  window->pid = 0;
  window->app = "Desktop portal";
  window->title = wanted == portal::kWindowSource ? "Window shared through the desktop's portal"
                                                  : "Screen shared through the desktop's portal";
  window->portal = true;
  window->options = options;
  // Must be set before frameHandler(), which keeps a weak pointer to the source the window has at
  // that moment.
  window->source = streaming::Runtime::shared().makeScreenSource();
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  auto frames = PortalWindowFrames::create(wanted, frameHandler(window), [weak, id](DisplayError error) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [self, id, error] { self->ended(id, error); });
  });
  window->frames = frames;
  openingFrames_[id] = frames;
  // start() may wait for a person to choose in the portal, so it runs on a worker. The closure
  // keeps the window and its frames alive but not the session.
  asio::post(platform::workers(), [weak, window, frames, id, entry, options] {
    std::optional<DisplayError> error;
    PortalWindowFrames::Info info;
    try {
      info = frames->start(static_cast<int>(options.maxSide), static_cast<int>(options.fps));
    } catch (const display::CaptureCancelled&) {
      // Stopped while the portal was asked (closed meanwhile).
    } catch (const DisplayError& e) {
      error = e;
    } catch (const std::exception& e) {
      error = DisplayError::failed(e.what());
    }
    auto self = weak.lock();
    if (!self) {
      // With the session gone, no one else would end a cast that has just started.
      frames->stop();
      return;
    }
    asio::post(self->queue_, [self, window, frames, id, entry, info, error] {
      self->openingFrames_.erase(id);
      // opening_ decides who was first. If closeWindow() or closeAll() took the id out, they have
      // already called the ended hooks, so nothing more is reported here.
      if (!self->opening_.erase(id)) {
        frames->stop();  // closed meanwhile
        return;
      }
      if (error) {
        frames->stop();
        self->fail(id, error->code(), error->message());
        self->windowEnded(id);
        return;
      }
      window->width = info.width;
      window->height = info.height;
      window->setBounds({0, 0, info.width, info.height}, monotonicNs());
      // Remembered per entry, so the next list shows the size that was really shared instead of an
      // estimate.
      if (info.pixelWidth > 0 && info.pixelHeight > 0) self->portalSizes_[entry] = {info.pixelWidth, info.pixelHeight};
      // Needed before add(), where the new transceiver and the whole budget read it.
      window->maxBitrate = windowBitrate(info.width, info.height, window->options);
      self->add(window);
    });
  });
}

void WindowShareSession::open(const json& message) {
  WindowOptions options(message);
  codecs_ = options.codecs;
  // A drag is left wholly to the handler registered under this key, and nothing below runs for it.
  // Without a handler the refusal carries the "drag_id", so that it can be matched to its drag.
  if (auto drag = message.find("drag"); drag != message.end() && drag->is_object()) {
    Handler handler;
    {
      std::lock_guard guard(handlersLock);
      if (auto found = handlers().find("window_open:drag"); found != handlers().end()) handler = found->second;
    }
    if (handler) handler(*this, message);
    else fail(std::nullopt, "window_popout_disabled", "This drag did not select a tab or pane to pop out.",
              textOf(*drag, "drag_id"));
    return;
  }
  auto id = windowID(message);
  if (!id) {
    fail(std::nullopt, "failed", "Which window to pop out was not said.");
    return;
  }
  // These two ids are list entries and no X windows, so they must be caught before the catalog is
  // asked.
  if (*id == kPortalWindowEntry || *id == kPortalScreenEntry) {
    openPortal(*id, options);
    return;
  }
  auto found = catalog_.windows({*id});
  if (!found.contains(*id)) {
    fail(*id, "closed", kNoLongerOpen);
    return;
  }
  start(found[*id], options);
}

void WindowShareSession::start(const WindowCatalog::Info& info, const WindowOptions& options,
                               std::optional<std::string> dragID) {
  begin(info, options, std::move(dragID), std::nullopt);
}

// The part is shared under its own id, so a window and parts of it can be open side by side.
void WindowShareSession::startPart(const WindowCatalog::Info& info, const WindowOptions& options, Part part) {
  begin(info, options, std::nullopt, std::move(part));
}

std::vector<WindowShareSession::WatchHook>& watchHooks() {
  static std::vector<WindowShareSession::WatchHook> all;
  return all;
}

WindowShareSession::OwnWindowInput& ownWindowInput() {
  static WindowShareSession::OwnWindowInput input;
  return input;
}

void WindowShareSession::setOwnWindowInput(OwnWindowInput input) {
  std::lock_guard guard(handlersLock);
  ownWindowInput() = std::move(input);
}

void WindowShareSession::addWatchHook(WatchHook hook) {
  std::lock_guard guard(handlersLock);
  watchHooks().push_back(std::move(hook));
}

void WindowShareSession::begin(const WindowCatalog::Info& source, const WindowOptions& options,
                               std::optional<std::string> dragID, std::optional<Part> part) {
  // The share's id: the window's, or the part's own.
  WindowCatalog::Info info = source;
  uint32_t shareID = part ? part->id : source.id;
  // From here to the worker's result, info.id is the share's id; the real window's id travels
  // separately, as the lookup needs it.
  info.id = shareID;
  // Opening a shared window again starts nothing new: the same event is repeated, with this
  // request's drag id, and no hooks run.
  if (auto found = windows_.find(info.id); found != windows_.end()) {
    json event = found->second->event("window_opened");
    if (dragID) event["drag_id"] = *dragID;
    send(event);
    return;
  }
  // A second request during the opening is dropped; the first one's event will answer it.
  if (opening_.contains(info.id)) return;
  if (windows_.size() + opening_.size() >= kWindowLimit) {
    fail(info.id, "too_many", kTooMany, dragID);
    windowEnded(info.id);
    return;
  }
  opening_.insert(info.id);
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  // Finding the window runs on a worker, so the queue can go on with other messages. The session
  // is held weakly and may end meanwhile.
  asio::post(platform::workers(), [weak, info, source = source.id, options, dragID, part, display = settings_.display] {
    std::optional<DisplayError> error;
    double scale = 1;
    try {
      scale = WindowCapture::find(source, display).scale;
    } catch (const DisplayError& e) {
      error = e;
    } catch (const std::exception& e) {
      error = DisplayError::failed(e.what());
    }
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [self, info, source, options, dragID, part, scale, error] {
      if (!error) {
        WindowCatalog::Info window = info;
        // started() works out the share's id from the part again, so it gets the window's real id
        // back.
        window.id = source;
        self->started(window, scale, options, dragID, part);
        return;
      }
      // Closed while it was looked up: the close has already told the hooks, so the error is not
      // reported.
      if (!self->opening_.erase(info.id)) return;
      self->fail(info.id, error->code(), error->message(), dragID);
      self->windowEnded(info.id);
    });
  });
}

void WindowShareSession::started(const WindowCatalog::Info& info, double scale, const WindowOptions& options,
                                 std::optional<std::string> dragID, std::optional<Part> part) {
  uint32_t shareID = part ? part->id : info.id;
  // An id taken out meanwhile means the window was closed, and nothing is made for it.
  if (!opening_.erase(shareID)) return;
  auto size = streamSize(info.bounds.width, info.bounds.height, scale, options);
  auto window = std::make_shared<SharedWindow>();
  window->id = shareID;
  window->pid = info.pid;
  // Messages, hooks and windows_ go by id; capture, catalog and input go by sourceID. The two
  // differ only for a part.
  window->sourceID = info.id;
  window->app = info.app;
  window->title = info.title;
  window->width = size.width;
  window->height = size.height;
  window->scale = scale;
  window->setBounds(info.bounds, monotonicNs());
  window->onScreen = true;
  window->options = options;
  window->maxBitrate = windowBitrate(size.width, size.height, options);
  window->source = streaming::Runtime::shared().makeScreenSource();
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  uint32_t id = shareID;
  OnFrame onFrame = frameHandler(window);
  if (part) {
    // Runs before the capture, the input and the event are made, so what it sets on the window is
    // seen by all of them.
    if (part->prepare) part->prepare(*window);
    onFrame = [onFrame, filter = part->filter](Frame frame, uint64_t ns) {
      // A part's frames reach the source only through its filter: a frame for which it returns
      // nothing is dropped, and without a filter none pass.
      if (!filter) return;
      if (auto kept = filter(frame)) onFrame(std::move(kept), ns);
    };
  }
  auto capture = WindowCapture::create(
      info.id, static_cast<int>(options.unfocusedFps), onFrame,
      [weak, id](DisplayError error) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [self, id, error] { self->ended(id, error); });
      },
      settings_.display);
  window->frames = capture;
  // Such a window is shared all the same; watch() lets its frames flow once it has an area.
  if (size.width <= 0 || size.height <= 0) capture->setPaused(true);
  configureInput(window);
  json extra = part ? part->extra : json::object();
  if (dragID) extra["drag_id"] = *dragID;
  add(window, extra);
  // Started after add(), so "window_opened" goes out before a failed start can close the window.
  // The failure takes the same way through ended() as one that comes later.
  asio::post(platform::workers(), [weak, capture, id, size] {
    try {
      capture->start(size.width, size.height);
    } catch (const std::exception& e) {
      DisplayError error = DisplayError::failed(e.what());
      // Keeps the code of a DisplayError; other exceptions are reported as a general failure with
      // their text.
      if (auto* d = dynamic_cast<const DisplayError*>(&e)) error = *d;
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->queue_, [self, id, error] { self->ended(id, error); });
    }
  });
}

OnFrame WindowShareSession::frameHandler(const std::shared_ptr<SharedWindow>& window) {
  // Weak, so a capture that still delivers a frame after its window is gone finds no source and
  // the frame is dropped.
  std::weak_ptr<streaming::VideoSource> source = window->source;
  return [source](Frame frame, uint64_t ns) {
    auto target = source.lock();
    if (!target || !frame) return;
    streaming::I420Frame f;
    f.width = frame->width();
    f.height = frame->height();
    f.y = frame->y();
    f.u = frame->u();
    f.v = frame->v();
    f.strideY = frame->strideY();
    f.strideU = frame->strideU();
    f.strideV = frame->strideV();
    f.timestampNs = static_cast<int64_t>(ns);
    // The planes point into the frame and are not copied. This empty function holds the frame
    // until the receiver lets go of it; without it the pointers could dangle.
    f.release = [frame] {};
    target->push(std::move(f));
  };
}

void WindowShareSession::add(const std::shared_ptr<SharedWindow>& window, const json& extra) {
  // Entered first, because makePeer() adds a transceiver for each window in windows_, this one
  // included. With a connection already there, only the new window needs one.
  windows_[window->id] = window;
  if (peer_) addTransceiver(*window);
  else makePeer();
  json event = window->event("window_opened");
  for (auto& [key, value] : extra.items()) event[key] = value;
  {
    std::vector<std::pair<OpenedHook, EndedHook>> hooks;
    {
      std::lock_guard guard(handlersLock);
      hooks = windowHooks();
    }
    for (auto& [opened, ended] : hooks)
      if (opened) opened(*this, window->id, event);
  }
  // Sent before negotiate(), so the headset hears of the window before an offer maps a track to
  // it.
  send(event);
  log("windows " + name_ + ": popped out " + window->label() + " \"" + window->title + "\" at " +
      std::to_string(window->width) + "x" + std::to_string(window->height) + " (" + std::to_string(windows_.size()) +
      " open)");
  startWatching();
  negotiate();
}

void WindowShareSession::ended(uint32_t id, const DisplayError& error) {
  auto found = windows_.find(id);
  // Errors are posted, so the window may have been closed since.
  if (found == windows_.end()) return;
  if (error.kind() == DisplayError::Kind::stopped) {
    closeWindow(id, "stopped");
    return;
  }
  auto still = catalog_.windows({found->second->sourceID});
  auto entry = still.find(found->second->sourceID);
  // The process id is compared too, because X can give a closed window's id to another program. If
  // the window is still the same one, the capture failed and the error is sent; otherwise the
  // window is gone and only the close is reported.
  if (entry != still.end() && entry->second.pid == found->second->pid) {
    send({{"type", "window_error"}, {"window", id}, {"code", error.code()}, {"message", error.message()}});
    closeWindow(id, error.code());
  } else {
    closeWindow(id, "closed_on_mac");
  }
}

// ---- closing ----

void WindowShareSession::releaseInput(SharedWindow& window) {
  if (!window.input) return;
  // Held buttons and keys go up before the input goes away (its thread drops what is still queued).
  window.input->releaseAll();
  window.input->drain();
}

void WindowShareSession::closeWindow(uint32_t id, const std::string& reason) {
  bool wasOpening = opening_.erase(id) > 0;  // a lookup still under way finds it gone and does nothing
  stopOpening(id);
  std::shared_ptr<SharedWindow> window;
  if (auto found = windows_.find(id); found != windows_.end()) {
    window = found->second;
    // Taken out before the rest, so hooks, budget and offers no longer see it, and a repeated
    // close finds nothing and sends no second event.
    windows_.erase(found);
  }
  if (!window) {
    if (wasOpening) windowEnded(id);
    return;
  }
  if (window->frames) window->frames->stop();
  window->frames.reset();
  releaseInput(*window);
  if (window->transceiver) window->transceiver->stop();
  window->transceiver.reset();
  send({{"type", "window_closed"}, {"window", id}, {"reason", reason}});
  log("windows " + name_ + ": " + window->label() + " closed (" + reason + "); " + std::to_string(windows_.size()) +
      " open");
  windowEnded(id);
  // The remaining windows need a new offer without this track; after the last one the whole
  // connection goes instead.
  if (!windows_.empty()) {
    updateBitrates();
    negotiate();
  } else {
    closePeer();
  }
}

void WindowShareSession::closeAll(const std::string& reason) {
  // Works on a copy, since the loop erases from windows_ and hooks may change it. The transceivers
  // are not stopped one by one, as closePeer() ends them all.
  auto ids = windows_;
  for (auto& [id, window] : ids) {
    windows_.erase(id);
    if (window->frames) window->frames->stop();
    window->frames.reset();
    releaseInput(*window);
    send({{"type", "window_closed"}, {"window", id}, {"reason", reason}});
    windowEnded(id);
  }
  auto opening = opening_;
  // Emptied before the hooks run, so results that workers still post find their id gone. These
  // windows were never announced, so no "window_closed" is sent for them.
  opening_.clear();
  for (uint32_t id : opening) {
    stopOpening(id);
    windowEnded(id);
  }
  if (reason != "disconnected") log("windows " + name_ + ": every window closed (" + reason + ")");
  closePeer();
}

// Only logs and reports; the caller clears up whatever it had begun.
void WindowShareSession::fail(std::optional<uint32_t> id, const std::string& code, const std::string& message,
                              std::optional<std::string> dragID) {
  log("windows " + name_ + ": " + code + ": " + message);
  json error = {{"type", "window_error"}, {"code", code}, {"message", message}};
  if (id) error["window"] = *id;
  if (dragID) error["drag_id"] = *dragID;
  send(error);
}

// ---- pause, focus, input ----

void WindowShareSession::pause(SharedWindow& window, const json& message) {
  auto it = message.find("paused");
  // A missing or non-boolean value means pause.
  bool paused = it != message.end() && it->is_boolean() ? it->get<bool>() : true;
  if (paused == window.paused) return;
  window.paused = paused;
  // A window without an area stays paused even when resumed; window.paused keeps the wish for when
  // it has one again.
  if (window.frames) window.frames->setPaused(paused || window.width <= 0 || window.height <= 0);
  log("windows " + name_ + ": " + window.label() + (paused ? " paused" : " resumed"));
}

// Leaves one window focused at most, and touches only those whose state changes. With rates of 60
// and 10, the named window goes to priority 4.0 and 60 frames, the former one to 1.0 and 10, in
// both encoder and capture, without a new offer.
void WindowShareSession::focus(const SharedWindow& named) {
  for (auto& [id, w] : windows_) {
    bool f = w.get() == &named;
    if (w->focused == f) continue;
    w->focused = f;
    int64_t fps = f ? w->options.fps : w->options.unfocusedFps;
    if (w->transceiver) w->transceiver->setEncoding(f ? 4.0 : 1.0, static_cast<double>(fps));
    if (w->frames) w->frames->setFrameRate(static_cast<int>(fps));
  }
}

void WindowShareSession::input(const json& message, SharedWindow& window) {
  // openPortal() sets up no input, so a portal share ends here as test windows do.
  if (window.test || !window.input) return;
  json event = message;
  if (window.orcaProjects) {
    if (!window.projectsBounds) return;
    auto u = message.find("u"), v = message.find("v");
    if (u == message.end() || v == message.end() || !u->is_number() || !v->is_number()) return;
    double uu = u->get<double>(), vv = v->get<double>();
    if (!std::isfinite(uu) || !std::isfinite(vv)) return;
    // The headset's u and v refer to projectsBounds, but the input expects fractions of the whole
    // window. A point at x 600 in a window at x 100 that is 1001 wide becomes 500 / 1000 = 0.5.
    // The lower bound of 1 avoids a division by zero.
    auto p = display::DisplayInput::point(uu, vv, *window.projectsBounds);
    x11::Rect b = window.currentBounds();
    event["u"] = (p.x - b.x) / std::max(b.width - 1, 1);
    event["v"] = (p.y - b.y) / std::max(b.height - 1, 1);
  }
  if (auto warning = window.input->handle(event))
    send({{"type", "error"}, {"code", "accessibility"}, {"message", *warning}});
}

void WindowShareSession::configureInput(const std::shared_ptr<SharedWindow>& window) {
  display::DisplayInput::WindowTarget target;
  target.window = window->sourceID;
  target.pid = window->pid;
  // The window owns its input and the input owns these callbacks, so a strong pointer would keep
  // all of them alive for good.
  std::weak_ptr<SharedWindow> weakWindow = window;
  std::string display = settings_.display;
  // The callback may run off the session's queue, so it gets a catalog of its own instead of
  // sharing catalog_.
  auto catalog = std::make_shared<WindowCatalog>(display);
  target.area = [weakWindow, catalog]() -> std::optional<x11::Rect> {
    auto w = weakWindow.lock();
    if (!w) return std::nullopt;
    if (w->orcaProjects) {
      if (!w->onScreen || !w->projectsBounds) return std::nullopt;
      return w->currentBounds();
    }
    uint64_t now = monotonicNs();
    {
      // Bounds seen less than 250 ms ago are used again, so a burst of pointer events costs one
      // lookup. The lock ends with this block because setBounds() below takes it again.
      std::lock_guard guard(w->boundsLock);
      if (now - w->boundsCheckedAt <= 249'999'999) return w->bounds;
    }
    auto found = catalog->windows({w->sourceID});
    auto entry = found.find(w->sourceID);
    if (entry == found.end() || entry->second.pid != w->pid) return std::nullopt;
    w->setBounds(entry->second.bounds, now);
    return entry->second.bounds;
  };
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  uint32_t id = window->id;
  target.keyboardUnavailable = [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [self, id] {
      self->send({{"type", "window_input_notice"}, {"window", id}, {"message", kKeysRefused}});
    });
  };
  // For a window of this very process, keys go to the function set with setOwnWindowInput(), if
  // there is one. Its text function is used only together with a key function.
  if (window->pid == getpid()) {
    std::lock_guard guard(handlersLock);
    auto own = ownWindowInput();
    if (own.key) {
      target.postKey = [keys = own.key, source = window->sourceID](uint8_t keycode, bool down) {
        keys(source, keycode, down);
      };
      if (own.text)
        target.postText = [text = own.text, source = window->sourceID](const std::string& typed) { text(source, typed); };
    }
  }
  window->input = std::make_shared<display::DisplayInput>(std::move(target), display);
}

// ---- the watch ----

void WindowShareSession::startWatching() {
  // add() calls this for every window, but one timer serves them all. closePeer() drops it, and
  // the next window starts a new one.
  if (watchTimer_) return;
  watchTimer_.emplace(queue_);
  // The waiting timer holds the tick, the tick only knows itself: once the
  // session or its timer is gone, so is the tick.
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakTick = tick;
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  *tick = [weak, weakTick] {
    auto self = weak.lock();
    auto tick = weakTick.lock();
    if (!self || !tick || !self->watchTimer_) return;
    self->watchTimer_->expires_after(seconds(self->settings_.watchInterval));
    self->watchTimer_->async_wait([weak, tick](const boost::system::error_code& error) {
      if (error) return;
      auto self = weak.lock();
      if (!self || !self->watchTimer_) return;
      // May close the last window and with it the timer; the tick after it then finds none and the
      // watch ends.
      self->watch();
      (*tick)();
    });
  };
  (*tick)();
}

void WindowShareSession::watch() {
  // Holds its own pointers, because closing a window inside the loop changes windows_. Test and
  // portal shares have no X window to look up; the others are asked for in one call.
  std::vector<std::shared_ptr<SharedWindow>> watched;
  std::vector<uint32_t> ids;
  for (auto& [id, w] : windows_)
    if (!w->test && !w->portal) {
      watched.push_back(w);
      ids.push_back(w->sourceID);
    }
  if (watched.empty()) return;
  auto found = catalog_.windows(ids);
  for (auto& w : watched) {
    // A hook or close earlier in this round may have removed it.
    if (!windows_.contains(w->id)) continue;
    auto entry = found.find(w->sourceID);
    if (entry == found.end() || entry->second.pid != w->pid) {
      closeWindow(w->id, "closed_on_mac");
      continue;
    }
    const auto& info = entry->second;
    if (info.onScreen != w->onScreen) {
      w->onScreen = info.onScreen;
      send({{"type", "window_state"}, {"window", w->id}, {"on_screen", info.onScreen}});
      log("windows " + name_ + ": " + w->label() +
          (info.onScreen ? " is back on screen" : " left the screen (minimized, hidden or on another Space)"));
    }
    bool changed = false;
    // An empty title does not wipe out the last known one, and a window with orcaProjects set
    // keeps the title it has.
    if (!w->orcaProjects && !info.title.empty() && info.title != w->title) {
      w->title = info.title;
      changed = true;
    }
    x11::Rect old = w->currentBounds();
    uint64_t now = monotonicNs();
    // Only a change of size counts; a window that merely moved gets its new bounds below, without
    // an event.
    if (std::abs(info.bounds.width - old.width) >= 1 || std::abs(info.bounds.height - old.height) >= 1) {
      w->setBounds(info.bounds, now);
      auto size = streamSize(info.bounds.width, info.bounds.height, w->scale, w->options);
      // The stream's size can stay the same when the window's changes: 641 and 640 wide both give
      // 640 at scale 1. The event still goes out for the new point size. The track stays the same,
      // so no offer is needed.
      if (size.width != w->width || size.height != w->height) {
        bool wasEmpty = w->width <= 0 || w->height <= 0;
        w->width = size.width;
        w->height = size.height;
        // A window without an area pauses its stream: nothing of 0 x 0 may reach the encoder.
        if (size.width <= 0 || size.height <= 0) {
          if (w->frames) w->frames->setPaused(true);
        } else if (w->frames) {
          w->frames->resize(size.width, size.height);
          // Back to what the headset last asked for, which may be paused.
          if (wasEmpty) w->frames->setPaused(w->paused);
        }
      }
      send(w->event("window_changed"));
    } else {
      w->setBounds(info.bounds, now);
      if (changed) send(w->event("window_changed"));
    }
    std::vector<WatchHook> hooks;
    {
      std::lock_guard guard(handlersLock);
      hooks = watchHooks();
    }
    // Each hook may close the window, so this is checked before every call.
    for (auto& hook : hooks)
      if (windows_.contains(w->id)) hook(*this, *w, info);
  }
}

// ---- test windows ----

void WindowShareSession::openTests(const json& message) {
  WindowOptions options(message);
  codecs_ = options.codecs;
  // No count means 1; 0 becomes 1 and 40 becomes 15.
  int64_t count = std::clamp<int64_t>(integerOf(message, "count").value_or(1), 1, 15);
  auto side = [&](const char* key, int64_t fallback, int64_t most) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return fallback;
    int64_t v = integerOf(message, key).value_or(fallback);
    if (v <= 64) return int64_t{64};
    // Capped, then rounded down to an even number: a width of 1001 gives 1000, and 5000 gives
    // 3840.
    return std::min(v, most) / 2 * 2;
  };
  int64_t width = side("width", 1280, 3840), height = side("height", 800, 2400);
  auto still = message.find("still");
  bool moving = !(still != message.end() && still->is_boolean() && still->get<bool>());
  for (int64_t i = 0; i < count; ++i) {
    // Checked for each window, so a request can be met in part: with 12 shared, a count of 5 opens
    // three and then reports one error.
    if (windows_.size() + opening_.size() >= kWindowLimit) {
      fail(std::nullopt, "too_many", kTooMany);
      return;
    }
    uint32_t id = nextTestID_++;
    auto window = std::make_shared<SharedWindow>();
    window->id = id;
    window->sourceID = id;
    window->pid = 0;
    window->app = "Ombrel test";
    // Titles count from 1, so the id kFirstTestWindow is "Test window 1".
    window->title = "Test window " + std::to_string(id - (kFirstTestWindow - 1));
    window->test = true;
    window->width = static_cast<int>(width);
    window->height = static_cast<int>(height);
    window->scale = 2.0;
    // The bounds are in points, half the pixels at scale 2: 1280x800 is announced as 640x400.
    window->setBounds({0, 0, static_cast<int32_t>(width / 2), static_cast<int32_t>(height / 2)}, monotonicNs());
    window->options = options;
    window->maxBitrate = windowBitrate(window->width, window->height, options);
    window->source = streaming::Runtime::shared().makeScreenSource();
    auto pattern = WindowPattern::create(window->width, window->height, static_cast<int>(options.unfocusedFps), moving,
                                         id, frameHandler(window));
    window->frames = pattern;
    // Comes before start(), so the window is announced and has its place in the connection before
    // the pattern delivers frames.
    add(window);
    pattern->start();
  }
}

// ---- candidates from the headset ----

void WindowShareSession::remoteCandidate(const json& message) {
  auto peer = message.find("peer");
  if (peer != message.end() && peer->is_number()) {
    auto n = integerOf(message, "peer");
    // A candidate for an earlier connection would not fit this one and is dropped; one without a
    // number is taken for the current connection.
    if (!n || *n != peerNumber_) return;
  }
  auto candidate = textOf(message, "candidate");
  if (!peer_ || !candidate) return;
  // A missing index counts as 0, and so does a negative one; larger values are held within int
  // before the cast.
  int index = static_cast<int>(std::clamp<int64_t>(integerOf(message, "index").value_or(0), 0, INT32_MAX));
  if (auto in = message.find("index"); in != message.end() && in->is_boolean()) index = 0;
  peer_->addIceCandidate(*candidate, index, textOf(message, "mid"), nullptr);
}

}  // namespace ombrel::windows
