#include "service/windows/popouts/browser_popout_panel.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <memory>
#include <set>

#include "common/log.hpp"
#include "service/windows/popouts/browser_tab_url.hpp"
#include "service/windows/popouts/main_thread.hpp"

namespace ombrel::popouts {

namespace {

const char* describe(BrowserPopoutPanel::Failure::Kind kind) {
  switch (kind) {
    case BrowserPopoutPanel::Failure::Kind::timeout:
      return "The browser panel took too long to load.";
    case BrowserPopoutPanel::Failure::Kind::navigation:
      return "The page did not load at the tab\u2019s address in Ombrel.";
    case BrowserPopoutPanel::Failure::Kind::window:
      return "The browser panel did not open.";
  }
  return "";
}

using Done = std::function<void(uint32_t, std::exception_ptr)>;
using Kind = BrowserPopoutPanel::Failure::Kind;

struct Panel {
  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  std::string sourceURL;
  Done initialLoad;  // present while the first load is pending
};

// Main thread only: panels while they load, and open panels by window number.
std::set<std::shared_ptr<Panel>>& loading() {
  static auto* set = new std::set<std::shared_ptr<Panel>>();
  return *set;
}
std::map<uint32_t, std::shared_ptr<Panel>>& panels() {
  static auto* map = new std::map<uint32_t, std::shared_ptr<Panel>>();
  return *map;
}

// When the X server goes away the panels go with it, but the service stays
// (the toolkit would end the whole process here): the connection is marked
// dead and every later call on it fails at once.
int displayGone(Display*) {
  ombrel::log("browser panels: the X display closed; no more panels open");
  return 0;
}
void displayGoneExit(Display*, void*) {}

bool gtkReady() {
  static int ready = -1;
  if (ready < 0) {
    ready = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (ready == 1) {
      XSetIOErrorHandler(displayGone);
      if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
        XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), displayGoneExit, nullptr);
      // Likewise the session bus the toolkit and the web views talk to (the
      // desktop portals): by default its loss raises SIGTERM in the whole
      // process, which would end every headset's terminals and streams. The
      // connection is held for good: let go, the next user would get a new
      // one with the default again.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
  }
  return ready == 1;
}

std::shared_ptr<Panel> find(Panel* raw) {
  for (auto& p : loading())
    if (p.get() == raw) return p;
  for (auto& [number, p] : panels())
    if (p.get() == raw) return p;
  return nullptr;
}

uint32_t windowNumber(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<uint32_t>(gdk_x11_window_get_xid(gdk));
}

void finish(const std::shared_ptr<Panel>& panel, std::exception_ptr failure) {
  if (!panel->initialLoad) return;
  Done done = std::move(panel->initialLoad);
  panel->initialLoad = nullptr;
  loading().erase(panel);
  if (!failure) {
    // Behind the other windows; it neither comes forward nor takes the focus.
    gtk_window_set_focus_on_map(GTK_WINDOW(panel->window), FALSE);
    gtk_widget_show_all(panel->window);
    if (GdkWindow* gdk = gtk_widget_get_window(panel->window)) gdk_window_lower(gdk);
    uint32_t number = windowNumber(panel->window);
    if (number >= 1) {
      panels()[number] = panel;
      done(number, nullptr);
      return;
    }
    failure = std::make_exception_ptr(BrowserPopoutPanel::Failure(Kind::window));
  }
  GtkWidget* window = panel->window;
  panel->window = nullptr;
  if (window) gtk_widget_destroy(window);
  done(0, failure);
}

void fail(const std::shared_ptr<Panel>& panel, Kind kind) {
  finish(panel, std::make_exception_ptr(BrowserPopoutPanel::Failure(kind)));
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto panel = find(static_cast<Panel*>(data));
  if (!panel) return;
  const char* title = webkit_web_view_get_title(view);
  if (title && *title && panel->window) gtk_window_set_title(GTK_WINDOW(panel->window), title);
  const char* uri = webkit_web_view_get_uri(view);
  auto current = uri ? BrowserTabURL::parse(uri) : std::nullopt;
  if (current && *current == panel->sourceURL)
    finish(panel, nullptr);
  else
    fail(panel, Kind::navigation);
}

// WebKit learns the page's title as the document is parsed, and pages change
// it later; the window follows.
void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto panel = find(static_cast<Panel*>(data));
  const char* title = webkit_web_view_get_title(view);
  if (panel && panel->window && title && *title) gtk_window_set_title(GTK_WINDOW(panel->window), title);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  if (auto panel = find(static_cast<Panel*>(data))) fail(panel, Kind::navigation);
  return FALSE;
}

bool navigable(const char* uri) {
  if (!uri) return false;
  if (BrowserTabURL::parse(uri)) return true;
  std::string_view u(uri);
  // Frames of a page may show blank, inline or script-made documents.
  return u.starts_with("about:") || u.starts_with("data:") || u.starts_with("blob:");
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto panel = find(static_cast<Panel*>(data));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (panel && panel->initialLoad && webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
      if (r && webkit_uri_response_get_status_code(r) > 399) {
        webkit_policy_decision_ignore(decision);
        fail(panel, Kind::navigation);
        return TRUE;
      }
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    // The panel shows web pages only: no local files or other schemes.
    if (!request || !navigable(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  // No new windows: a pop-up to a web address replaces the panel's page.
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && BrowserTabURL::parse(uri)) webkit_web_view_load_uri(view, uri);
  return nullptr;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto panel = find(static_cast<Panel*>(data));
  if (!panel) return;
  for (auto p = panels().begin(); p != panels().end(); ++p)
    if (p->second == panel) {
      panels().erase(p);
      break;
    }
  panel->window = nullptr;
  if (panel->webView) webkit_web_view_stop_loading(panel->webView);
  fail(panel, Kind::window);
  loading().erase(panel);
}

gboolean onTimeout(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<Panel>*>(data);
  if (auto panel = weak->lock(); panel && panel->initialLoad) fail(panel, Kind::timeout);
  return G_SOURCE_REMOVE;
}

void create(const std::string& url, const std::string& title, Done done) {
  auto source = BrowserTabURL::parse(url);
  if (!source) {
    done(0, std::make_exception_ptr(BrowserPopoutPanel::Failure(Kind::navigation)));
    return;
  }
  if (!gtkReady()) {
    done(0, std::make_exception_ptr(BrowserPopoutPanel::Failure(Kind::window)));
    return;
  }
  auto panel = std::make_shared<Panel>();
  panel->sourceURL = *source;
  panel->initialLoad = std::move(done);
  int width = 960, height = 600;
  if (GdkDisplay* display = gdk_display_get_default())
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                       : gdk_display_get_monitor(display, 0)) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      width = std::min(area.width, 960);
      height = std::min(area.height, 600);
    }
  panel->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(panel->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(panel->window), width, height);
  gtk_window_set_type_hint(GTK_WINDOW(panel->window), GDK_WINDOW_TYPE_HINT_NORMAL);
  gtk_window_set_position(GTK_WINDOW(panel->window), GTK_WIN_POS_CENTER);
  // One web context of the panels' own, kept for the life of the process:
  // WebKit's default context is released by an exit handler, which must run
  // on the thread that made it, and the panels do not live on the process's
  // first thread.
  static WebKitWebContext* context = webkit_web_context_new();
  panel->webView = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // Pages are drawn in software: the panel is captured like any window, and
  // GL on the X display would tie the process's exit to that display.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(panel->webView),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(panel->window), GTK_WIDGET(panel->webView));
  gtk_widget_set_can_focus(GTK_WIDGET(panel->webView), TRUE);
  gtk_window_set_focus(GTK_WINDOW(panel->window), GTK_WIDGET(panel->webView));
  g_signal_connect(panel->webView, "load-changed", G_CALLBACK(onLoadChanged), panel.get());
  g_signal_connect(panel->webView, "notify::title", G_CALLBACK(onTitle), panel.get());
  g_signal_connect(panel->webView, "load-failed", G_CALLBACK(onLoadFailed), panel.get());
  g_signal_connect(panel->webView, "decide-policy", G_CALLBACK(onDecidePolicy), panel.get());
  g_signal_connect(panel->webView, "create", G_CALLBACK(onCreate), panel.get());
  g_signal_connect(panel->window, "destroy", G_CALLBACK(onDestroy), panel.get());
  loading().insert(panel);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT,
      static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(BrowserPopoutPanel::kLoadTimeLimit).count()),
      onTimeout, new std::weak_ptr<Panel>(panel), [](gpointer p) { delete static_cast<std::weak_ptr<Panel>*>(p); });
  webkit_web_view_load_uri(panel->webView, panel->sourceURL.c_str());
}

}  // namespace

BrowserPopoutPanel::Failure::Failure(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

void BrowserPopoutPanel::open(const std::string& url, const std::string& title, Done done) {
  onMainThread([url, title, done = std::move(done)]() mutable { create(url, title, std::move(done)); });
}

uint32_t BrowserPopoutPanel::openAndWait(const std::string& url, const std::string& title) {
  auto outcome = std::make_shared<std::promise<uint32_t>>();
  auto result = outcome->get_future();
  open(url, title, [outcome](uint32_t window, std::exception_ptr failure) {
    if (failure)
      outcome->set_exception(failure);
    else
      outcome->set_value(window);
  });
  return result.get();
}

void BrowserPopoutPanel::close(uint32_t window) {
  onMainThread([window] {
    auto p = panels().find(window);
    if (p == panels().end()) return;
    auto panel = p->second;
    panels().erase(p);
    GtkWidget* w = panel->window;
    panel->window = nullptr;
    if (w) gtk_widget_destroy(w);
  });
}

bool BrowserPopoutPanel::shows(const std::string& url, uint32_t window) {
  return onMainThreadAndWait([&] {
    auto p = panels().find(window);
    if (p == panels().end() || !p->second->webView) return false;
    if (webkit_web_view_is_loading(p->second->webView)) return false;
    const char* uri = webkit_web_view_get_uri(p->second->webView);
    auto current = uri ? BrowserTabURL::parse(uri) : std::nullopt;
    return current && *current == url;
  });
}

void BrowserPopoutPanel::postKeycode(uint8_t keycode, bool down, uint32_t window) {
  onMainThread([keycode, down, window] {
    static uint32_t held = 0;  // modifiers the headset holds, as GDK state bits
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    guint keyval = 0, plain = 0;
    gdk_keymap_translate_keyboard_state(keymap, keycode, static_cast<GdkModifierType>(held), 0, &keyval, nullptr,
                                        nullptr, nullptr);
    gdk_keymap_translate_keyboard_state(keymap, keycode, static_cast<GdkModifierType>(0), 0, &plain, nullptr, nullptr,
                                        nullptr);
    uint32_t modifier = 0;
    switch (plain) {
      case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: modifier = GDK_SHIFT_MASK; break;
      case GDK_KEY_Control_L: case GDK_KEY_Control_R: modifier = GDK_CONTROL_MASK; break;
      case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: modifier = GDK_MOD1_MASK; break;
      case GDK_KEY_Super_L: case GDK_KEY_Super_R: modifier = GDK_SUPER_MASK; break;
      default: break;
    }
    Key key;
    key.keycode = keycode;
    key.keysym = keyval ? keyval : plain;
    key.modifiers = held;
    // A modifier's press and release reach the page as key events too.
    if (modifier) held = down ? (held | modifier) : (held & ~modifier);
    key.type = down ? Key::Type::down : Key::Type::up;
    postKey(key, window);
  });
}

void BrowserPopoutPanel::postText(const std::string& text, uint32_t window) {
  onMainThread([text, window] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    const char* end = nullptr;
    g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end);  // up to the first bad byte
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      guint keyval = c == '\n' || c == '\r' ? GDK_KEY_Return : c == '\t' ? GDK_KEY_Tab : gdk_unicode_to_keyval(c);
      if (c < 0x20 && keyval != GDK_KEY_Return && keyval != GDK_KEY_Tab) continue;
      if (c == '\n' && p > text.data() && p[-1] == '\r') continue;  // CR LF is one line break
      Key key;
      key.keysym = keyval;
      GdkKeymapKey* entries = nullptr;
      gint count = 0;
      if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &count) && count > 0)
        key.keycode = static_cast<uint16_t>(entries[0].keycode);
      g_free(entries);
      key.type = Key::Type::down;
      postKey(key, window);
      key.type = Key::Type::up;
      postKey(key, window);
    }
  });
}

std::string BrowserPopoutPanel::title(uint32_t window) {
  return onMainThreadAndWait([&] {
    auto p = panels().find(window);
    if (p == panels().end() || !p->second->window) return std::string();
    const char* t = gtk_window_get_title(GTK_WINDOW(p->second->window));
    return std::string(t ? t : "");
  });
}

void BrowserPopoutPanel::postKey(const Key& key, uint32_t window) {
  onMainThread([key, window] {
    auto p = panels().find(window);
    if (p == panels().end() || !p->second->window) return;
    GtkWindow* w = GTK_WINDOW(p->second->window);
    if (!gtk_window_get_focus(w)) return;
    GdkWindow* gdk = gtk_widget_get_window(p->second->window);
    if (!gdk) return;
    GdkEvent* event = gdk_event_new(key.type == Key::Type::up ? GDK_KEY_RELEASE : GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gdk));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = key.modifiers;
    event->key.keyval = key.keysym;
    event->key.hardware_keycode = key.keycode;
    event->key.is_modifier = key.type == Key::Type::flagsChanged;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk)))
      if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) gdk_event_set_device(event, keyboard);
    if (key.type == Key::Type::down) {
      if (!gtk_window_activate_key(w, &event->key)) gtk_window_propagate_key_event(w, &event->key);
    } else {
      gtk_window_propagate_key_event(w, &event->key);
    }
    gdk_event_free(event);
  });
}

}  // namespace ombrel::popouts
