#include "app/core/shell/session_bus_watch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/core/keys/api_keys.hpp"
#include "common/paths.hpp"
#include "common/thread_name.hpp"
#include "platform/keyring.hpp"

namespace ombrel_desktop::session_bus {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAccessibilityName = "org.a11y.Bus";
constexpr const char* kSecretsName = "org.freedesktop.secrets";
// How long a first question waits for its answer before it counts as none.
constexpr auto kFirstAccessibilityAnswer = 2s;
constexpr auto kFirstKeyringAnswer = 30s;

std::string variable(const char* name) { return ombrel::environment(name).value_or(""); }

// The environment that names the session bus.
std::string bus_environment() { return variable("DBUS_SESSION_BUS_ADDRESS") + '\n' + variable("XDG_RUNTIME_DIR"); }

class Watch {
 public:
  explicit Watch(std::string environment) : environment_(std::move(environment)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      ombrel::setThreadName("session bus");
      run();
    });
  }

  ~Watch() {
    GMainLoop* loop = loop_;
    g_main_context_invoke(context_, [](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    }, loop);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const std::string& environment() const { return environment_; }
  // The bus went away: a watch of a bus that comes back is a new one.
  bool closed() const { return closed_; }

  bool accessibility() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFirstAccessibilityAnswer, [&] { return accessibilityKnown_; });
    return accessibility_;
  }

  std::vector<bool> keys() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFirstKeyringAnswer, [&] { return keysDone_ > 0; });
    if (keysDone_ == 0) return std::vector<bool>(keychain::providers().size(), false);
    return keys_;
  }

  // Asks the keyring again and waits for that answer.
  void refreshKeys() {
    uint64_t target;
    {
      std::lock_guard lock(mutex_);
      if (!following_) return;
      target = ++keysWanted_;
    }
    queueKeyRefresh();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFirstKeyringAnswer, [&] { return keysDone_ >= target || !following_; });
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    if (ombrel::keyring::sessionBusAvailable()) {
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      g_clear_error(&error);
      if (address) {
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        g_free(address);
      }
    }
    if (!bus_) {
      // No bus: no accessibility bus and no keyring.
      std::lock_guard lock(mutex_);
      accessibilityKnown_ = true;
      keys_.assign(keychain::providers().size(), false);
      keysDone_ = 1;
      changed_.notify_all();
    } else {
      follow();
      g_main_loop_run(loop_);
      unfollow();
    }
    g_main_context_pop_thread_default(context_);
  }

  void follow() {
    {
      std::lock_guard lock(mutex_);
      following_ = true;
      keysWanted_ = 1;
    }
    g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                       static_cast<Watch*>(self)->busClosed();
                     }),
                     this);
    // The accessibility bus is asked about only where the environment names
    // the session bus, as AT-SPI's own clients find it.
    if (!variable("DBUS_SESSION_BUS_ADDRESS").empty()) {
      accessibilityWatch_ = g_bus_watch_name_on_connection(
          bus_, kAccessibilityName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Watch*>(self)->askAccessibility(); },
          +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watch*>(self)->setAccessibility(false); }, this,
          nullptr);
    } else {
      setAccessibility(false);
    }
    // Any change the keyring tells of (items, collections, their locks) or a
    // keyring that comes or goes: the keys are asked for again.
    auto changed = +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
      static_cast<Watch*>(self)->keyringChanged();
    };
    keyringSignals_ = g_dbus_connection_signal_subscribe(bus_, kSecretsName, nullptr, nullptr, nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, changed, this, nullptr);
    secretsWatch_ = g_bus_watch_name_on_connection(
        bus_, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Watch*>(self)->keyringChanged(); },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watch*>(self)->keyringChanged(); }, this, nullptr);
    // The first answer, whether or not a keyring runs yet (asking may start one).
    queueKeyRefresh();
  }

  void unfollow() {
    if (accessibilityWatch_) g_bus_unwatch_name(accessibilityWatch_);
    if (secretsWatch_) g_bus_unwatch_name(secretsWatch_);
    if (keyringSignals_) g_dbus_connection_signal_unsubscribe(bus_, keyringSignals_);
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    // Callers waiting for an answer get the last one.
    std::lock_guard lock(mutex_);
    following_ = false;
    accessibilityKnown_ = true;
    changed_.notify_all();
  }

  void busClosed() {
    closed_ = true;
    setAccessibility(false);
    keyringChanged();
  }

  void setAccessibility(bool answers) {
    std::lock_guard lock(mutex_);
    accessibility_ = answers;
    accessibilityKnown_ = true;
    changed_.notify_all();
  }

  // The accessibility bus's name has an owner: whether it answers.
  void askAccessibility() {
    g_dbus_connection_call(
        bus_, kAccessibilityName, "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          static_cast<Watch*>(self)->setAccessibility(reply != nullptr);
          if (reply) g_variant_unref(reply);
        },
        this);
  }

  void keyringChanged() {
    {
      std::lock_guard lock(mutex_);
      ++keysWanted_;
    }
    queueKeyRefresh();
  }

  // One question to the keyring at a time, on this thread; requests made
  // while one is queued are answered by it.
  void queueKeyRefresh() {
    {
      std::lock_guard lock(mutex_);
      if (refreshQueued_) return;
      refreshQueued_ = true;
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, +[](gpointer self) -> gboolean {
      static_cast<Watch*>(self)->refreshNow();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  void refreshNow() {
    uint64_t target;
    {
      std::lock_guard lock(mutex_);
      refreshQueued_ = false;
      target = keysWanted_;
    }
    auto held = keychain::keyring_presence_now();
    std::lock_guard lock(mutex_);
    keys_ = std::move(held);
    keysDone_ = std::max(keysDone_, target);
    changed_.notify_all();
  }

  const std::string environment_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // this thread's
  guint accessibilityWatch_ = 0, secretsWatch_ = 0, keyringSignals_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool following_ = false;
  std::atomic<bool> closed_{false};
  bool accessibilityKnown_ = false;
  bool accessibility_ = false;
  bool refreshQueued_ = false;
  uint64_t keysWanted_ = 0, keysDone_ = 0;  // questions to the keyring asked for and answered
  std::vector<bool> keys_;
  std::thread thread_;
};

// The watch of the bus the environment names now; made anew when it names
// another. Never destroyed at exit: its thread may be in a keyring call.
std::shared_ptr<Watch> current() {
  static auto* lock = new std::mutex;
  static auto* watch = new std::shared_ptr<Watch>;
  std::string environment = bus_environment();
  std::shared_ptr<Watch> old;
  std::lock_guard guard(*lock);
  if (!*watch || (*watch)->environment() != environment || (*watch)->closed()) {
    old = std::move(*watch);
    *watch = std::make_shared<Watch>(environment);
  }
  return *watch;
}

// GLib registers a type the first time it is asked for, and while the main
// thread initialises a class (WebKit's web context, GTK's widgets) it holds a
// lock that registering a type with interfaces takes. A thread that registers
// one of GIO's types while the main thread's class needs that same type
// deadlocks the two: the watch's first bus connection registered GTask while
// the web context, starting its inspector's socket, waited for GTask, and the
// app never opened a window. The GIO types that the connection and the shell
// both use are registered here first, on the main thread, before the watch's
// thread starts.
void registerSharedTypes() {
  for (GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SIMPLE_ASYNC_RESULT, G_TYPE_SOCKET, G_TYPE_SOCKET_ADDRESS,
                     G_TYPE_INET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_NETWORK_ADDRESS,
                     G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION, G_TYPE_TCP_CONNECTION, G_TYPE_UNIX_CONNECTION,
                     G_TYPE_SOCKET_LISTENER, G_TYPE_SOCKET_SERVICE, G_TYPE_IO_STREAM, G_TYPE_INPUT_STREAM,
                     G_TYPE_OUTPUT_STREAM, G_TYPE_CREDENTIALS, G_TYPE_UNIX_FD_LIST, G_TYPE_DBUS_CONNECTION,
                     G_TYPE_DBUS_MESSAGE, G_TYPE_DBUS_PROXY})
    g_type_ensure(type);
}

}  // namespace

void start() {
  registerSharedTypes();
  current();
}

bool accessibility_answers() { return current()->accessibility(); }

std::vector<bool> keyring_items() { return current()->keys(); }

void keyring_written() { current()->refreshKeys(); }

}  // namespace ombrel_desktop::session_bus
