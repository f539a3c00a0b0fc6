#include "app/core/casting/ghost_cast.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/core/app_config.hpp"
#include "app/core/casting/cast_commands.hpp"
#include "app/core/ipc/events.hpp"
#include "app/core/helpers.hpp"
#include "app/core/casting/global_shortcuts_portal.hpp"
#include "platform/portal/session_type.hpp"
#include "platform/x11/global_shortcuts.hpp"
#include "platform/x11/overlay_window.hpp"

namespace ombrel_desktop::macos {

namespace {

std::mutex hostMutex;
std::shared_ptr<WindowHost> installedHost;

constexpr const char* kViewer = "viewer";
// The recording's own folder, named as the start dialog names it.
std::string recordingLost(const ghost_recording::Recording& recording) {
  return "Recording ended before the final fragment was saved. Check " +
         ghost_recording::folder_label(recording.folder()) + " for saved video.";
}

// The global shortcut facility: one X connection for the app's life, made
// when the first Ghost Cast starts.
std::mutex shortcutsMutex;
std::unique_ptr<ombrel::x11::GlobalShortcuts> shortcuts;

std::variant<uint32_t, std::string> grab(const ghost_cast::Shortcut& shortcut, std::function<void()> pressed) {
  std::lock_guard guard(shortcutsMutex);
  // A connection to an X server that went away is of no use.
  if (shortcuts && shortcuts->broken()) shortcuts.reset();
  if (!shortcuts) {
    try {
      shortcuts = std::make_unique<ombrel::x11::GlobalShortcuts>();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  return shortcuts->add(shortcut.modifiers, ghost_cast::x_keysym(shortcut.key), std::move(pressed));
}

void ungrab(uint32_t id) {
  std::lock_guard guard(shortcutsMutex);
  if (shortcuts) shortcuts->remove(id);
}

std::string popoutScript(const nlohmann::json& options) {
  return "window.__OMBREL_VIEWER_POPOUT__ = " + options.dump() + ";";
}

std::string hostMissing() { return "The casting windows aren't available in this mode."; }

}  // namespace

void set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard guard(hostMutex);
  installedHost = std::move(host);
}

std::shared_ptr<WindowHost> window_host() {
  std::lock_guard guard(hostMutex);
  return installedHost;
}

void emit_page_event(const std::string& window, const std::string& name, const nlohmann::json& payload) {
  (void)ipc::emitEvent(window, name, ipc::Json(payload));
}

void destroy_viewer_window() {
  if (auto host = window_host(); host && host->exists(kViewer)) (void)host->destroy(kViewer);
}

std::optional<std::string> viewer_open(const Helpers& helpers, const std::string& window, bool paused) {
  if (window != "main") return "Open Casting from the main window.";
  auto host = window_host();
  if (!host) return hostMissing();
  if (host->exists(kViewer)) {
    {
      std::lock_guard guard(helpers.viewer->mutex);
      if (helpers.viewer->shortcut) return "End the Ghost Cast before opening a separate casting window.";
    }
    if (auto error = host->unminimize(kViewer)) return error;
    return host->focus(kViewer);
  }
  auto connection = cast_connection(helpers);
  {
    std::lock_guard guard(helpers.viewer->mutex);
    helpers.viewer->change_window(true, connection.get());
  }
  WindowSpec spec;
  spec.title = "Ombrel Casting";
  spec.page = "/casting/index.html";
  spec.width = 800;
  spec.height = 505;
  spec.min_width = 400;
  spec.min_height = 332;
  spec.centered = true;
  spec.init_script = std::string("window.__OMBREL_VIEWER_POPOUT__ = { paused: ") + (paused ? "true" : "false") + " };";
  if (auto error = host->build(kViewer, spec)) {
    std::lock_guard guard(helpers.viewer->mutex);
    helpers.viewer->change_window(false, connection.get());
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> viewer_dock(const Helpers& helpers, const std::string& window, bool paused) {
  if (window != kViewer) return "The casting window is already docked.";
  auto host = window_host();
  if (!host) return hostMissing();
  {
    std::lock_guard guard(helpers.viewer->mutex);
    helpers.viewer->docking_request = paused;
  }
  if (auto error = host->close(kViewer)) {
    std::lock_guard guard(helpers.viewer->mutex);
    helpers.viewer->docking_request.reset();
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> start_ghost_cast(const Helpers& helpers, const std::string& window, const std::string& text,
                                            bool showOutline, const std::optional<std::string>& aspect) {
  if (window != "main") return "Start a Ghost Cast from the main window.";
  // XWayland's X server would see the shortcut only while an X program's
  // window has the focus: a Wayland desktop's shortcuts are its portal's.
  // Where Ghost Cast cannot run at all, that is said before anything else.
  if (ombrel::platform::sessionType() == ombrel::platform::SessionType::wayland) {
    if (auto version = global_shortcuts_portal_version())
      return "Ghost Cast needs its shortcut, and this build takes none from the desktop's global shortcuts "
             "portal (version " + std::to_string(*version) + "), so Ghost Cast isn't available here.";
    return "Ghost Cast needs its shortcut, and this Wayland desktop offers no global shortcuts (its desktop "
           "portal has none), so Ghost Cast isn't available here.";
  }
  auto host = window_host();
  if (!host) return hostMissing();
  if (host->exists(kViewer)) return "Dock the casting window before starting a Ghost Cast.";

  auto size = ghost_recording::size_for_build(kBuildIdentifier, aspect);
  if (auto* error = std::get_if<std::string>(&size)) return *error;
  std::shared_ptr<ghost_recording::Recording> recording;
  const auto& recordingSize = std::get<std::optional<ghost_recording::Size>>(size);
  if (recordingSize) {
    auto folder = ghost_recording::movies_folder();
    if (auto* error = std::get_if<std::string>(&folder)) return *error;
    recording = std::make_shared<ghost_recording::Recording>(std::get<std::filesystem::path>(folder) / "Ombrel");
  }

  std::string shortcutText = ghost_cast::shortcut_text(text);
  auto parsed = ghost_cast::parse(shortcutText);
  if (auto* error = std::get_if<std::string>(&parsed)) return *error;
  const auto& shortcut = std::get<ghost_cast::Shortcut>(parsed);

  auto grabbed = grab(shortcut, [] {
    if (auto h = window_host(); h && h->exists(kViewer)) (void)h->close(kViewer);
  });
  if (auto* reason = std::get_if<std::string>(&grabbed))
    return shortcutText + " can't end a Ghost Cast: " + *reason + ". Choose another shortcut.";
  uint32_t grabId = std::get<uint32_t>(grabbed);

  auto connection = cast_connection(helpers);
  uint32_t generation = 0;
  {
    std::lock_guard guard(helpers.viewer->mutex);
    auto& viewer = *helpers.viewer;
    viewer.change_window(true, connection.get());
    viewer.shortcut = HeldShortcut{shortcut, shortcutText, grabId};
    viewer.show_outline = showOutline;
    if (recording) viewer.recording = HeldRecording{recording, false};
    else viewer.recording.reset();
    generation = ++viewer.generation;
  }

  nlohmann::json options = {{"paused", false},
                            {"ghost", true},
                            {"shortcut", shortcutText},
                            {"recording", recordingSize ? nlohmann::json{{"width", recordingSize->width},
                                                                         {"height", recordingSize->height}}
                                                        : nlohmann::json(nullptr)},
                            {"generation", generation}};
  WindowSpec spec;
  spec.title = kGhostCastTitle;
  spec.page = "/casting/index.html";
  spec.resizable = false;
  spec.decorated = false;
  spec.visible = false;
  spec.focused = false;
  spec.all_workspaces = true;
  spec.init_script = popoutScript(options);
  if (auto error = host->build(kViewer, spec)) {
    ungrab(grabId);
    std::lock_guard guard(helpers.viewer->mutex);
    helpers.viewer->shortcut.reset();
    helpers.viewer->recording.reset();
    helpers.viewer->change_window(false, connection.get());
    return error;
  }
  if (auto error = present(*host)) {
    (void)host->close(kViewer);
    return error;
  }
  {
    std::lock_guard guard(helpers.viewer->mutex);
    if (helpers.viewer->shortcut && connection && helpers.viewer->generation == generation)
      connection->set_ghost_shortcut(ghost_cast::tap_request(shortcut, generation));
  }
  emit_page_event("main", "ghost-cast", {{"on", true}, {"shortcut", shortcutText}});
  host->set_tray_ghost(shortcutText);
  return std::nullopt;
}

std::optional<std::string> present(WindowHost& host) {
  // The toolkit shows the window (so its page is drawn); then it becomes the overlay.
  if (auto error = host.focus(kViewer)) return error;
  std::string error;
  auto xid = host.x_window(kViewer, error);
  if (!xid) return error.empty() ? std::string("The Ghost Cast window has no X window.") : error;
  try {
    ombrel::x11::Connection x;
    std::string failed = ombrel::x11::presentOverlay(x, static_cast<xcb_window_t>(*xid));
    if (!failed.empty()) return failed;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> ghost_cast_close(const Helpers& helpers) {
  {
    std::lock_guard guard(helpers.viewer->mutex);
    if (!helpers.viewer->shortcut) return std::nullopt;
  }
  auto host = window_host();
  if (host && host->exists(kViewer)) return host->close(kViewer);
  return std::nullopt;
}

void toggle_ghost_cast(const Helpers& helpers) {
  auto host = window_host();
  if (!host) return;
  bool running;
  {
    std::lock_guard guard(helpers.viewer->mutex);
    running = helpers.viewer->shortcut.has_value();
  }
  if (running) {
    if (host->exists(kViewer)) (void)host->close(kViewer);
    return;
  }
  if (host->exists("main") && host->page_path("main") == kToolPagePath) {
    host->show_main();
    emit_page_event("main", "ghost-cast-options", nullptr);
    return;
  }
  if (auto error = host->open_tool("viewer", "start-ghost"))
    std::fprintf(stderr, "Open Ghost Cast tools: %s\n", error->c_str());
}

void ghost_shortcut_reported(const Helpers& helpers, const nlohmann::json& event) {
  auto id = event.find("id");
  if (id == event.end() || !id->is_number_integer()) return;
  int64_t number = id->is_number_unsigned() ? int64_t(std::min<uint64_t>(id->get<uint64_t>(), INT64_MAX)) : id->get<int64_t>();
  if (number < 0 || number > int64_t(UINT32_MAX)) return;
  uint32_t generation = uint32_t(number);
  auto host = window_host();
  if (!host) return;
  auto shared = helpers;
  host->on_main_thread([shared, generation] {
    {
      std::lock_guard guard(shared.viewer->mutex);
      if (!shared.viewer->shortcut || shared.viewer->generation != generation) return;
    }
    (void)ghost_cast_close(shared);
  });
}

bool viewer_close_requested(const Helpers& helpers) {
  uint32_t generation;
  {
    std::lock_guard guard(helpers.viewer->mutex);
    auto& viewer = *helpers.viewer;
    if (!viewer.recording) return true;
    if (viewer.recording->stopping) return false;
    viewer.recording->stopping = true;
    generation = viewer.generation;
  }
  // The page finishes its recording first; after 5 s the window goes anyway.
  emit_page_event(kViewer, "ghost-recording-stop", nullptr);
  auto viewer = helpers.viewer;
  std::thread([viewer, generation] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    {
      std::lock_guard guard(viewer->mutex);
      if (!viewer->recording || viewer->generation != generation) return;
    }
    if (auto host = window_host()) host->on_main_thread([] { destroy_viewer_window(); });
  }).detach();
  return false;
}

void viewer_destroyed(const Helpers& helpers) {
  auto connection = cast_connection(helpers);
  std::optional<HeldShortcut> shortcut;
  std::optional<bool> docking;
  std::optional<HeldRecording> recording;
  {
    std::lock_guard guard(helpers.viewer->mutex);
    auto& viewer = *helpers.viewer;
    viewer.change_window(false, connection.get());
    shortcut = std::move(viewer.shortcut);
    viewer.shortcut.reset();
    docking = viewer.docking_request;
    viewer.docking_request.reset();
    recording = std::move(viewer.recording);
    viewer.recording.reset();
  }
  auto host = window_host();
  if (shortcut) {
    if (connection) connection->set_ghost_shortcut(std::nullopt);
    ungrab(shortcut->grab);
    if (host) host->set_tray_ghost(std::nullopt);
  }
  if (recording) emit_page_event("main", "ghost-recording-result", {{"error", recordingLost(*recording->recording)}});
  if (docking && host) host->show_main();
  emit_page_event("main", "viewer-closed",
                  {{"docked", docking.has_value()}, {"paused", docking.value_or(true)}, {"ghost", shortcut.has_value()}});
}

}  // namespace ombrel_desktop::macos
