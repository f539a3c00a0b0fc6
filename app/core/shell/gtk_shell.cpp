#include "app/core/shell/gtk_shell.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "app/core/app_config.hpp"
#include "app/core/ipc/events.hpp"
#include "app/core/casting/ghost_cast.hpp"
#include "app/pages/assets.hpp"
#include "common/paths.hpp"
#include "common/json_reading.hpp"

namespace ombrel_desktop::macos {

namespace {

constexpr const char* kScheme = "ombrel";
constexpr const char* kOrigin = "ombrel://app";
constexpr const char* kHandler = "ombrel";
constexpr const char* kWindowHandler = "ombrelWindow";

// Tests drive the app's own web views through WebKit's WebDriver only when
// they ask for it; the app never allows automation by default.
bool automationAsked() {
  auto asked = ombrel::environment("OMBREL_DESKTOP_AUTOMATION");
  return asked && *asked == "1";
}

std::string formEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

std::string unbase64(const std::string& text) {
  gsize size = 0;
  guchar* raw = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(raw), size);
  g_free(raw);
  return out;
}

// Serves the app's pages to the web views.
void servePage(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = pages::serve(path ? path : "/");
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nothing is served at %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_content_type(response, page->type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page->type.c_str());
  if (page->type.rfind("text/html", 0) == 0)
    soup_message_headers_append(headers, "Content-Security-Policy", pages::contentPolicy("ombrel:").c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebContext* pageContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(c, kScheme, servePage, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return c;
  }();
  return context;
}

// Writes the tray glyph as a PNG where the indicator can load it; the folder.
std::optional<std::string> writeGlyph() {
  auto found = tray_glyph_folder();
  if (!found) return std::nullopt;
  const auto& folder = *found;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto pixels = std::make_shared<std::vector<uint8_t>>(tray::glyph());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, tray::kGlyphSize,
                                               tray::kGlyphSize, tray::kGlyphSize * 4, nullptr, nullptr);
  std::string file = (folder / "ombrel-tray.png").string();
  bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return folder.string();
}

}  // namespace

std::optional<std::filesystem::path> tray_glyph_folder() {
  auto base = ombrel::perUserTemporaryDirectory();
  if (!base) return std::nullopt;
  return *base / (std::string(kIdentifier) + ".tray");
}

std::string page_address(const std::string& path) {
  return std::string(kOrigin) + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

std::optional<std::string> tool_address(const std::string& current, const std::string& page, const std::string& action,
                                        std::string& error) {
  // "classic.html" resolved against the current address: our pages live at
  // the root of the app's origin.
  std::string origin = current.rfind(kOrigin, 0) == 0 ? kOrigin : "";
  if (origin.empty()) {
    auto scheme = current.find("://");
    auto slash = scheme == std::string::npos ? std::string::npos : current.find('/', scheme + 3);
    if (scheme == std::string::npos) {
      error = "The settings window has no address to open the tool page from.";
      return std::nullopt;
    }
    origin = current.substr(0, slash);
  }
  std::string address = origin + "/classic.html?tool=" + formEncoded(page);
  if (!action.empty()) address += "&action=" + formEncoded(action);
  return address;
}

struct GtkShell::Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  uint64_t events = 0;
  std::vector<std::string> dragged;  // paths of the drag in progress
  bool dropAsked = false;
  GtkShell* shell = nullptr;
};

struct GtkShell::Indicator : tray::Tray::View {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  Shell* shell = nullptr;

  void itemChanged(const tray::Item& item) override {
    shell->post([this, item] {
      auto found = items.find(item.id);
      if (found == items.end()) return;
      gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), item.text.c_str());
      gtk_widget_set_sensitive(found->second, item.enabled);
    });
  }
  void titleChanged(const std::string& title) override {
    shell->post([this, title] { app_indicator_set_label(indicator, title.c_str(), "00"); });
  }
};

namespace {

void onMenuItem(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<std::pair<GtkShell*, std::string>*>(data);
  item->first->menuAction(item->second);
}

void forgetMenuItem(gpointer data, GClosure*) { delete static_cast<std::pair<GtkShell*, std::string>*>(data); }

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkShell::Window*>(data)->shell->scriptMessage(*static_cast<GtkShell::Window*>(data), value, reply);
  return TRUE;
}

gboolean onWindowMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<GtkShell::Window*>(data)->shell->windowMessage(*static_cast<GtkShell::Window*>(data), value, reply);
  return TRUE;
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  return window->shell->closeRequested(*window) ? FALSE : TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  window->shell->destroyed(window->label);
}

void onDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  window->dragged.clear();
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path) window->dragged.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (window->dropAsked && !window->dragged.empty()) {
    window->dropAsked = false;
    window->shell->filesDropped(window->label, std::exchange(window->dragged, {}));
  }
}

gboolean onDragDrop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* window = static_cast<GtkShell::Window*>(data);
  if (!window->dragged.empty()) window->shell->filesDropped(window->label, std::exchange(window->dragged, {}));
  else window->dropAsked = true;
  return FALSE;  // the page gets its drop event too
}

// The answer to the page's toggle-maximize, given once the window manager
// said how the window is now (its maximized state changed), or after a
// moment when it keeps the window as it was (a tiling compositor: sway
// maximizes nothing), so that the page's button tells what the window is.
struct MaximizeAnswer {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  GWeakRef window;
  gulong handler = 0;
  guint timer = 0;
};
constexpr guint kMaximizeAnswerMs = 1000;

void finishMaximize(MaximizeAnswer* answer) {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&answer->window));
  ipc::Json value = {{"ok", false}, {"error", "The window is gone."}};
  if (window) {
    if (answer->handler) g_signal_handler_disconnect(window, answer->handler);
    value = {{"ok", true},
             {"value", {{"decorated", bool(gtk_window_get_decorated(window))},
                        {"maximized", bool(gtk_window_is_maximized(window))}}}};
    g_object_unref(window);
  }
  if (answer->timer) g_source_remove(answer->timer);
  JSCValue* result = jsc_value_new_string(answer->context, value.dump().c_str());
  webkit_script_message_reply_return_value(answer->reply, result);
  g_object_unref(result);
  webkit_script_message_reply_unref(answer->reply);
  g_object_unref(answer->context);
  g_weak_ref_clear(&answer->window);
  delete answer;
}

gboolean onMaximizeState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) finishMaximize(static_cast<MaximizeAnswer*>(data));
  return FALSE;
}

void answerMaximizeLater(GtkWindow* window, JSCContext* context, WebKitScriptMessageReply* reply) {
  auto* answer = new MaximizeAnswer();
  answer->reply = webkit_script_message_reply_ref(reply);
  answer->context = JSC_CONTEXT(g_object_ref(context));
  g_weak_ref_init(&answer->window, window);
  answer->handler = g_signal_connect(window, "window-state-event", G_CALLBACK(onMaximizeState), answer);
  answer->timer = g_timeout_add(kMaximizeAnswerMs, [](gpointer data) -> gboolean {
    auto* answer = static_cast<MaximizeAnswer*>(data);
    answer->timer = 0;  // this source ends with the call
    finishMaximize(answer);
    return G_SOURCE_REMOVE;
  }, answer);
}

WebKitWebView* onAutomationView(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->automationView();
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationView), data);
}

}  // namespace

WebKitWebView* GtkShell::automationView() {
  Window* w = find(kMainWindow);
  return w ? w->view : nullptr;
}

void GtkShell::scriptMessage(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  char* text = jsc_value_to_json(value, 0);
  std::string json = text ? text : "null";
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto answer = [shell = &shell_, reply, context](ipc::Answer a) {
    ipc::Json envelope;
    if (!a.ok) envelope = {{"ok", false}, {"error", a.value}};
    else if (a.bytes) envelope = {{"ok", true}, {"bytes", base64(*a.bytes)}};
    else envelope = {{"ok", true}, {"value", a.value}};
    // Answers may quote outside input that is not UTF-8 (a refused install
    // link, a service's error): such bytes become U+FFFD, as on the loopback
    // back-end.
    shell->post([reply, context, body = envelope.dump(-1, ' ', false, ipc::Json::error_handler_t::replace)] {
      JSCValue* result = jsc_value_new_string(context, body.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  ipc::Call call;
  call.window = window.label;
  try {
    std::string error;
    auto read = ombrel::readOrderedJson(json, &error);
    if (!read) throw std::runtime_error(error);
    auto message = std::move(*read);
    call.command = message.value("command", "");
    if (message.contains("raw")) {
      call.raw = unbase64(message["raw"].get<std::string>());
      if (message.contains("headers") && message["headers"].is_object())
        for (const auto& [k, v] : message["headers"].items())
          if (v.is_string()) call.headers[k] = v.get<std::string>();
    } else {
      call.arguments = message.contains("args") ? message["args"] : ipc::Json::object();
    }
  } catch (const std::exception& e) {
    answer(ipc::Answer::failure(std::string("The page's message is not understood: ") + e.what()));
    return;
  }
  dispatcher_.dispatch(std::move(call), answer);
}

void GtkShell::windowMessage(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  char* text = jsc_value_to_json(value, 0);
  std::string unread;
  auto read = ombrel::readOrderedJson(text ? text : "null", &unread);
  g_free(text);
  ipc::Json message = read ? std::move(*read) : ipc::Json();
  ipc::Json answer;
  auto fail = [&](const std::string& why) { answer = {{"ok", false}, {"error", why}}; };
  GtkWindow* gtk = GTK_WINDOW(window.window);
  std::string op = message.is_object() && message.contains("op") && message["op"].is_string() ? message["op"].get<std::string>() : "";
  bool maximized = gtk_window_is_maximized(gtk);
  if (window.label != kMainWindow) {
    fail("Only the main window has its own title bar.");
  } else if (!read) {
    fail("The page's message is not understood: " + unread);
  } else if (op == "state") {
  } else if (op == "decorations") {
    if (!message.contains("on") || !message["on"].is_boolean()) {
      fail("Say whether the window has decorations.");
    } else {
      const bool on = message["on"].get<bool>();
      gtk_window_set_decorated(gtk, on);
      // On Wayland the compositor draws the decorations (GTK asks it to,
      // where it can): it is told to draw them or not.
      GdkWindow* gdk = gtk_widget_get_window(window.window);
      if (gdk && GDK_IS_WAYLAND_WINDOW(gdk)) {
        if (on) gdk_wayland_window_announce_ssd(gdk);
        else gdk_wayland_window_announce_csd(gdk);
      }
    }
  } else if (op == "minimize") {
    gtk_window_iconify(gtk);
  } else if (op == "toggle-maximize") {
    if (maximized) gtk_window_unmaximize(gtk);
    else gtk_window_maximize(gtk);
    answerMaximizeLater(gtk, jsc_value_get_context(value), reply);
    return;
  } else if (op == "close") {
    gtk_window_close(gtk);
  } else if (op == "move") {
    // Pressed on the page's own title bar: the window follows the pointer
    // while its button is held.
    GdkDisplay* display = gtk_widget_get_display(window.window);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) {
      fail("The window has no pointer to follow.");
    } else {
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
    }
  } else {
    fail("Unknown window operation: " + op);
  }
  if (answer.is_null())
    answer = {{"ok", true}, {"value", {{"decorated", bool(gtk_window_get_decorated(gtk))}, {"maximized", maximized}}}};
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

GtkShell::GtkShell(Shell& shell, ipc::Dispatcher& dispatcher, Helpers helpers)
    : shell_(shell), dispatcher_(dispatcher), helpers_(std::move(helpers)) {}

GtkShell::~GtkShell() {
  for (auto& [label, window] : windows_) ipc::events().unsubscribe(window->events);
}

std::shared_ptr<GtkShell> GtkShell::create(Shell& shell, ipc::Dispatcher& dispatcher, Helpers helpers, std::string& why) {
  // GTK opens its windows on the Wayland display where there is one (an X
  // display beside it is XWayland's), else on the X display; GDK_BACKEND,
  // when the user set it, decides instead.
  auto set = [](const char* name) {
    auto value = ombrel::environment(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  const auto wayland = set("WAYLAND_DISPLAY"), x = set("DISPLAY");
  if (!wayland && !x) {
    why = "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    return nullptr;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    if (wayland && x) why = "neither the Wayland display " + *wayland + " nor the X display " + *x + " can be opened";
    else if (wayland) why = "the Wayland display " + *wayland + " cannot be opened";
    else why = "the X display " + *x + " cannot be opened";
    return nullptr;
  }
  WebKitWebContext* context = pageContext();
  auto gui = std::shared_ptr<GtkShell>(new GtkShell(shell, dispatcher, std::move(helpers)));
  if (automationAsked()) {
    // A WebDriver session drives the app's own views: its first browsing
    // context is the main window's view, and every window's view is marked
    // as controlled by automation so that the session sees it.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), gui.get());
  }
  return gui;
}

std::string GtkShell::windowing() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return "no display";
  const char* name = gdk_display_get_name(display);
  if (GDK_IS_WAYLAND_DISPLAY(display)) return std::string("the Wayland display ") + (name ? name : "");
  if (GDK_IS_X11_DISPLAY(display)) return std::string("the X display ") + (name ? name : "");
  return std::string("the display ") + (name ? name : "");
}

bool GtkShell::onMainThread() const { return shell_.onMainThread(); }

template <class T>
T GtkShell::onMain(std::function<T()> work) {
  if (onMainThread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  shell_.post([promise, work = std::move(work)] { promise->set_value(work()); });
  return future.get();
}

GtkShell::Window* GtkShell::find(const std::string& label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

bool GtkShell::build(std::shared_ptr<tray::Tray> tray, std::string& error) {
  tray_ = std::move(tray);
  WindowSpec main;
  main.title = kProductName;
  main.page = "/";
  main.width = 820;
  main.height = 720;
  main.min_width = 660;
  main.min_height = 480;
  if (auto failed = buildWindow(kMainWindow, main)) {
    error = *failed;
    return false;
  }
  // The tray item. Without a tray host (a bare X server) the indicator only
  // warns; the menu is still built and kept up to date.
  auto indicator = std::make_shared<Indicator>();
  indicator->shell = &shell_;
  auto iconFolder = writeGlyph();
  // Without a tray host the indicator falls back to a status icon, which
  // looks for the icon folder in the icon theme's search path and, when the
  // folder is not there yet, reads past the end of that list (a crash under
  // AddressSanitizer). Put there first, the folder is found inside the list.
  if (iconFolder) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), iconFolder->c_str());
  indicator->indicator = app_indicator_new_with_path("ombrel", "ombrel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     iconFolder ? iconFolder->c_str() : "");
  if (!indicator->indicator) {
    error = "the status-bar item cannot be built";
    return false;
  }
  // Hosts show the title as the item's tooltip, and its icon description to
  // screen readers (this indicator library has no tooltip of its own).
  app_indicator_set_title(indicator->indicator, tray::Tray::tooltip().c_str());
  app_indicator_set_icon_full(indicator->indicator, "ombrel-tray", tray::Tray::tooltip().c_str());
  indicator->menu = gtk_menu_new();
  for (const auto& item : tray_->items()) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) {
      error = "a menu item cannot be created";
      return false;
    }
    if (!item.id.empty()) {
      gtk_widget_set_sensitive(widget, item.enabled);
      indicator->items[item.id] = widget;
      g_signal_connect_data(widget, "activate", G_CALLBACK(onMenuItem), new std::pair<GtkShell*, std::string>(this, item.id),
                            forgetMenuItem, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(indicator->menu), widget);
  }
  gtk_widget_show_all(indicator->menu);
  app_indicator_set_menu(indicator->indicator, GTK_MENU(indicator->menu));
  app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  tray_->attach(indicator);
  // Texts that changed before the indicator existed.
  for (const auto& item : tray_->items()) indicator->itemChanged(item);
  indicator->titleChanged(tray_->title());
  return true;
}

void GtkShell::menuAction(const std::string& id) {
  if (id == "open" || id == "approve") show_main();
  else if (id == "ghost") {
    // Ghost Cast waits for windows and the headset: not on the main thread.
    std::thread([helpers = helpers_] { toggle_ghost_cast(helpers); }).detach();
  } else if (id == "restart") {
    std::thread([helpers = helpers_] { restart_service(std::nullopt, helpers); }).detach();
  } else if (id == "quit") {
    quit();
  }
}

void GtkShell::quit() {
  QUIT_FROM_MENU = true;
  bool recording = false;
  if (helpers_.viewer) {
    std::lock_guard lock(helpers_.viewer->mutex);
    recording = helpers_.viewer->recording.has_value();
  }
  // A Ghost Cast being recorded ends first: closing its window saves the
  // last piece, and the window's end completes the quit.
  if (recording && exists(kViewerWindow) && !close(kViewerWindow).has_value()) return;
  completeQuit();
}

void GtkShell::completeQuit() {
  for (const auto& service : helpers_.services) service->begin_shutdown(true);
  shell_.requestExit(0);
}

std::optional<std::string> GtkShell::buildWindow(const std::string& label, const WindowSpec& spec) {
  if (find(label)) return "A window labelled " + label + " already exists.";
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->label = label;
  w->shell = this;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page learns its window before its own scripts run.
  std::string preamble = "window.__ombrelWindow = " + nlohmann::json(label).dump() + ";\n" + spec.init_script;
  WebKitUserScript* script = webkit_user_script_new(preamble.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(onScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kWindowHandler).c_str(),
                   G_CALLBACK(onWindowMessage), w);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", pageContext(), "user-content-manager",
                                         content, "is-controlled-by-automation", automationAsked() ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.centered) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorated);
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), spec.focused);
  if (spec.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDeleteEvent), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(onDestroy), w);
  // Files dropped on the page: the view asks for the dragged data while the
  // drag moves and again when it drops; the drop takes the latest paths.
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(onDragData), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(onDragDrop), w);

  // Events for this window go into its page.
  std::weak_ptr<GtkShell> weak = weak_from_this();
  w->events = ipc::events().subscribe(label, [weak, label, shell = &shell_](const std::string& name, const ipc::Json& payload) {
    std::string script = "window.__ombrelDeliver && window.__ombrelDeliver(" + ipc::Json(name).dump() + ", " +
                         payload.dump(-1, ' ', false, ipc::Json::error_handler_t::replace) + ");";
    shell->post([weak, label, script] {
      auto self = weak.lock();
      if (!self) return;
      if (Window* target = self->find(label))
        webkit_web_view_evaluate_javascript(target->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  });
  webkit_web_view_load_uri(w->view, page_address(spec.page).c_str());
  windows_[label] = std::move(owned);
  if (spec.visible) gtk_widget_show_all(w->window);
  else gtk_widget_realize(w->window);
  return std::nullopt;
}

bool GtkShell::closeRequested(Window& window) {
  if (window.label == kMainWindow) {
    // The app stays in the tray: closing the main window hides it.
    gtk_widget_hide(window.window);
    return false;
  }
  if (window.label == kViewerWindow) return viewer_close_requested(helpers_);
  return true;
}

void GtkShell::destroyed(std::string label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  ipc::events().unsubscribe(found->second->events);
  windows_.erase(found);
  if (label != kViewerWindow) return;
  viewer_destroyed(helpers_);
  if (QUIT_FROM_MENU) completeQuit();
}

void GtkShell::filesDropped(const std::string& label, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  ipc::Call call;
  call.command = "pack_add";
  call.window = label;
  call.arguments = {{"paths", paths}};
  dispatcher_.dispatch(std::move(call), [](ipc::Answer answer) {
    if (!answer.ok) std::fprintf(stderr, "[Ombrel Desktop] dropped files: %s\n", answer.value.dump().c_str());
  });
  if (label == kMainWindow) open_tool("customize", "");
}

bool GtkShell::exists(const std::string& label) {
  return onMain<bool>([this, label] { return find(label) != nullptr; });
}

std::optional<std::string> GtkShell::build(const std::string& label, const WindowSpec& spec) {
  return onMain<std::optional<std::string>>([this, label, spec] { return buildWindow(label, spec); });
}

std::optional<std::string> GtkShell::close(const std::string& label) {
  return onMain<std::optional<std::string>>([this, label]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return "No window labelled " + label + ".";
    // As if its close button was pressed: the close-requested handling decides.
    if (closeRequested(*w)) gtk_widget_destroy(w->window);
    return std::nullopt;
  });
}

std::optional<std::string> GtkShell::destroy(const std::string& label) {
  return onMain<std::optional<std::string>>([this, label]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return "No window labelled " + label + ".";
    gtk_widget_destroy(w->window);
    return std::nullopt;
  });
}

std::optional<std::string> GtkShell::unminimize(const std::string& label) {
  return onMain<std::optional<std::string>>([this, label]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return "No window labelled " + label + ".";
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return std::nullopt;
  });
}

std::optional<std::string> GtkShell::focus(const std::string& label) {
  return onMain<std::optional<std::string>>([this, label]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return "No window labelled " + label + ".";
    gtk_widget_show_all(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    return std::nullopt;
  });
}

std::optional<unsigned long> GtkShell::x_window(const std::string& label, std::string& error) {
  auto answer = onMain<std::variant<unsigned long, std::string>>([this, label]() -> std::variant<unsigned long, std::string> {
    Window* w = find(label);
    if (!w) return "No window labelled " + label + ".";
    gtk_widget_realize(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk && GDK_IS_WAYLAND_WINDOW(gdk)) return std::string("The window is a Wayland window, not an X window.");
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::string("The window has no X window.");
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
  });
  if (auto* text = std::get_if<std::string>(&answer)) {
    error = *text;
    return std::nullopt;
  }
  return std::get<unsigned long>(answer);
}

std::string GtkShell::address(const std::string& label) {
  return onMain<std::string>([this, label]() -> std::string {
    Window* w = find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
  });
}

std::string GtkShell::page_path(const std::string& label) {
  std::string uri = address(label);
  if (uri.rfind(kOrigin, 0) != 0) return "";
  std::string path = uri.substr(std::string(kOrigin).size());
  return path.substr(0, path.find_first_of("?#"));
}

void GtkShell::show_main() {
  auto work = [this] {
    if (Window* w = find(kMainWindow)) {
      gtk_widget_show_all(w->window);
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_window_present(GTK_WINDOW(w->window));
    }
  };
  if (onMainThread()) work();
  else shell_.post(work);
}

std::optional<std::string> GtkShell::open_tool(const std::string& page, const std::string& action) {
  return onMain<std::optional<std::string>>([this, page, action]() -> std::optional<std::string> {
    Window* w = find(kMainWindow);
    if (!w) return "The settings window is unavailable.";
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string current = uri ? uri : page_address("/");
    std::string error;
    auto next = tool_address(current, page, action, error);
    if (!next) return error;
    // The same page stays as it is: no reload.
    if (*next != current) webkit_web_view_load_uri(w->view, next->c_str());
    show_main();
    return std::nullopt;
  });
}

void GtkShell::set_tray_ghost(const std::optional<std::string>& shortcut) {
  if (tray_) tray_->set_ghost(shortcut);
}

void GtkShell::on_main_thread(std::function<void()> work) { shell_.post(std::move(work)); }

std::variant<std::vector<std::string>, std::string> GtkShell::choose(int mode) {
  struct Mode {
    bool folders;
    bool several;
    const char* button;
    const char* message;
  };
  static const Mode modes[] = {
      {false, true, "Add",
       "Choose .ombrel files, pack folders, 2:1 panorama images or .glb microphone models to send to the headset."},
      {true, false, "Link",
       "Choose a pack folder (one with a manifest.json). It is sent to the headset again whenever its files change."},
      {false, false, "Review", "Choose a .ombrelx extension package."},
  };
  if (mode < 0 || mode > 2) return std::string("Couldn't open the file panel: unknown panel mode");
  const Mode& m = modes[mode];
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  auto future = promise->get_future();
  shell_.post([this, m, promise] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        kProductName, nullptr, m.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, m.button, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), m.several);
    GtkWidget* label = gtk_label_new(m.message);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_file_chooser_set_extra_widget(GTK_FILE_CHOOSER(dialog), label);
    std::vector<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        chosen.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    promise->set_value(std::move(chosen));
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::string("The file panel closed unexpectedly.");
  }
}

}  // namespace ombrel_desktop::macos
