// The extension host mode: runs one extension entry in JavaScriptCoreGTK on
// a thread of its own and exits the process.
#include <fcntl.h>
#include <jsc/jsc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/extensions/host_prelude.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/quest_api.hpp"
#include "app/extensions/runner.hpp"
#include "app/extensions/strict_json.hpp"
#include "app/extensions/text.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/thread_name.hpp"

namespace ombrel_desktop::extensions::runner {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStackBytes = 16'777'216;
constexpr size_t kResultLimit = 65'536;
// A cache entry being written: "<key>.tmp-<pid>".
constexpr std::string_view kCacheTemporary = ".tmp-";

struct HostArgs {
  int argc;
  char** argv;
  std::optional<std::string> error;  // set when `host` returns
  bool returned = false;
};

// What the natives reach: the runtime, the port, timers and the transpile cache.
struct Host {
  JSCContext* context = nullptr;
  GMainContext* loop = nullptr;
  std::optional<uint16_t> port;
  std::map<int, guint> timers;  // timer id -> GLib source id
  fs::path cache;
};

Host* the_host = nullptr;

std::string formatted(JSCException* exception) {
  std::string text;
  const char* name = jsc_exception_get_name(exception);
  const char* message = jsc_exception_get_message(exception);
  text = std::string(name ? name : "Error") + ": " + (message ? message : "");
  if (const char* trace = jsc_exception_get_backtrace_string(exception); trace && *trace)
    text += std::string("\n") + trace;
  return text;
}

// The pending exception as text, clearing it; nothing when there is none.
std::optional<std::string> take_exception(JSCContext* context) {
  JSCException* exception = jsc_context_get_exception(context);
  if (!exception) return std::nullopt;
  std::string text = formatted(exception);
  jsc_context_clear_exception(context);
  return text;
}

JSCValue* throw_text(const std::string& text) {
  jsc_context_throw(jsc_context_get_current(), text.c_str());
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* string_value(const std::string& text) { return jsc_value_new_string(jsc_context_get_current(), text.c_str()); }

// --- natives -----------------------------------------------------------------

JSCValue* native_write(int fd, const char* text, gpointer) {
  std::string_view s(text ? text : "");
  while (!s.empty()) {
    ssize_t n = ::write(fd == 2 ? 2 : 1, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* native_read_file(const char* path, gpointer) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return throw_text(std::string(system_text(errno)) + ": " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!valid_utf8(text)) return throw_text(std::string("The file is not UTF-8 text: ") + path);
  return string_value(text);
}

JSCValue* native_kind(const char* path, gpointer) {
  struct stat st {};
  if (::stat(path, &st) != 0) return string_value("");
  return string_value(S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "dir" : "");
}

JSCValue* native_realpath(const char* path, gpointer) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return throw_text(ec.message() + ": " + path);
  return string_value(real.string());
}

JSCValue* native_sha256(const char* text, gpointer) { return string_value(package::sha256_hex(text ? text : "")); }

JSCValue* native_read_cache(const char* key, gpointer) {
  if (the_host->cache.empty()) return jsc_value_new_null(jsc_context_get_current());
  std::ifstream in(the_host->cache / (std::string(key) + ".js"), std::ios::binary);
  if (!in) return jsc_value_new_null(jsc_context_get_current());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!valid_utf8(text)) return jsc_value_new_null(jsc_context_get_current());
  return string_value(text);
}

// A failure to cache only costs the next start its speed.
JSCValue* native_write_cache(const char* key, const char* code, gpointer) {
  if (!the_host->cache.empty()) {
    std::error_code ec;
    fs::create_directories(the_host->cache, ec);
    fs::path final_path = the_host->cache / (std::string(key) + ".js");
    fs::path temporary = the_host->cache / std::string(key).append(kCacheTemporary).append(std::to_string(::getpid()));
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << code;
    }
    fs::rename(temporary, final_path, ec);
    if (ec) fs::remove(temporary, ec);
  }
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* native_evaluate(const char* code, const char* uri, gpointer) {
  JSCContext* context = jsc_context_get_current();
  JSCValue* value = jsc_context_evaluate_with_source_uri(context, code, -1, uri, 1);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    // Re-thrown as is, so the caller sees the extension's own error.
    g_object_ref(exception);
    jsc_context_clear_exception(context);
    jsc_context_throw_exception(context, exception);
    g_object_unref(exception);
  }
  return value;
}

struct TimerCall {
  int id;
  bool repeat;
};

gboolean fire_timer(gpointer data) {
  auto* call = static_cast<TimerCall*>(data);
  JSCContext* context = the_host->context;
  if (!call->repeat) the_host->timers.erase(call->id);
  JSCValue* fire = jsc_context_get_value(context, "__ombrelFireTimer");
  JSCValue* result = jsc_value_function_call(fire, G_TYPE_INT, call->id, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(fire);
  if (auto error = take_exception(context)) {
    std::string line = *error + "\n";
    (void)!::write(2, line.data(), line.size());
    std::fflush(stdout);
    ::_exit(1);
  }
  return call->repeat && the_host->timers.count(call->id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

JSCValue* native_set_timer(int id, double ms, gboolean repeat, gpointer) {
  auto* call = new TimerCall{id, repeat != 0};
  GSource* source = g_timeout_source_new(static_cast<guint>(std::min(ms, 2147483647.0)));
  g_source_set_callback(source, fire_timer, call, [](gpointer p) { delete static_cast<TimerCall*>(p); });
  guint tag = g_source_attach(source, the_host->loop);
  g_source_unref(source);
  the_host->timers[id] = tag;
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* native_clear_timer(int id, gpointer) {
  auto it = the_host->timers.find(id);
  if (it != the_host->timers.end()) {
    if (GSource* source = g_main_context_find_source_by_id(the_host->loop, it->second)) g_source_destroy(source);
    the_host->timers.erase(it);
  }
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* native_quest_state(gpointer) {
  auto state = quest::get_state(the_host->port);
  if (!state) return throw_text(state.error());
  return string_value(state->dump());
}

JSCValue* native_quest_set_appearance(const char* json_text, gpointer) {
  auto done = quest::set_appearance(the_host->port, json_text ? json_text : "null");
  if (!done) return throw_text(done.error());
  return jsc_value_new_undefined(jsc_context_get_current());
}

JSCValue* native_speech_status(const char* recognizer, gpointer) {
  auto status = quest::speech_status(the_host->port, recognizer ? recognizer : "");
  if (!status) return throw_text(status.error());
  return string_value(status->dump());
}

JSCValue* native_desktop_helper(const char* name, gpointer) {
  auto path = quest::helper(name ? name : "");
  if (!path) return throw_text(path.error());
  if (!*path) return jsc_value_new_null(jsc_context_get_current());
  return string_value(**path);
}

template <class F>
void add(JSCValue* object, const char* name, F callback, GType result, guint count, ...) {
  va_list types;
  va_start(types, count);
  std::vector<GType> list;
  for (guint i = 0; i < count; ++i) list.push_back(va_arg(types, GType));
  va_end(types);
  JSCValue* fn = jsc_value_new_functionv(jsc_value_get_context(object), name, G_CALLBACK(callback), nullptr, nullptr,
                                         result, count, list.data());
  jsc_value_object_set_property(object, name, fn);
  g_object_unref(fn);
}

JSCValue* natives(JSCContext* context) {
  JSCValue* n = jsc_value_new_object(context, nullptr, nullptr);
  add(n, "write", native_write, JSC_TYPE_VALUE, 2, G_TYPE_INT, G_TYPE_STRING);
  add(n, "readFile", native_read_file, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "kind", native_kind, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "realpath", native_realpath, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "sha256", native_sha256, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "readCache", native_read_cache, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "writeCache", native_write_cache, JSC_TYPE_VALUE, 2, G_TYPE_STRING, G_TYPE_STRING);
  add(n, "evaluate", native_evaluate, JSC_TYPE_VALUE, 2, G_TYPE_STRING, G_TYPE_STRING);
  add(n, "setTimer", native_set_timer, JSC_TYPE_VALUE, 3, G_TYPE_INT, G_TYPE_DOUBLE, G_TYPE_BOOLEAN);
  add(n, "clearTimer", native_clear_timer, JSC_TYPE_VALUE, 1, G_TYPE_INT);
  add(n, "questState", native_quest_state, JSC_TYPE_VALUE, 0);
  add(n, "questSetAppearance", native_quest_set_appearance, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "speechStatus", native_speech_status, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  add(n, "desktopHelper", native_desktop_helper, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  return n;
}

// --- the host body -------------------------------------------------------------

Result<std::optional<uint16_t>> port_argument(const char* text) {
  if (!text || !valid_utf8(text)) return failure("Expected a local service port or none.");
  std::string_view s(text);
  if (s == "none") return std::optional<uint16_t>();
  if (s.starts_with("+")) s.remove_prefix(1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+')
    return failure("Invalid local service port.");
  return std::optional<uint16_t>(port);
}

fs::path transpile_cache() {
  if (auto dir = ombrel::environment("OMBREL_TRANSPILE_CACHE")) return *dir;
  if (auto xdg = ombrel::environment("XDG_CACHE_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / "ombrel" / "extension-transpile";
  return ombrel::homeDirectory() / ".cache" / "ombrel" / "extension-transpile";
}

}  // namespace

void remove_stale_cache_temporaries() {
  // Keys are SHA-256 digests in hex.
  constexpr size_t kKeyLength = 64;
  ombrel::removeStaleTemporaries(transpile_cache(), [](std::string_view name) -> pid_t {
    std::string_view key = name.substr(0, kKeyLength);
    if (key.size() != kKeyLength || key.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
        !name.substr(kKeyLength).starts_with(kCacheTemporary))
      return 0;
    return ombrel::pidFromDigits(name.substr(kKeyLength + kCacheTemporary.size()));
  });
}

namespace {

// Waits on the main loop until the promise watched by `state` settles.
Result<void> settle(Host& host, JSCValue* state) {
  while (true) {
    JSCValue* settled = jsc_value_object_get_property(state, "settled");
    bool done = jsc_value_to_boolean(settled);
    g_object_unref(settled);
    if (done) break;
    if (host.timers.empty() && !g_main_context_pending(host.loop))
      return failure("The extension is waiting for something that can never happen.");
    g_main_context_iteration(host.loop, TRUE);
  }
  JSCValue* error = jsc_value_object_get_property(state, "error");
  std::optional<std::string> text;
  if (!jsc_value_is_null(error)) {
    char* s = jsc_value_to_string(error);
    text = s ? s : "";
    g_free(s);
  }
  g_object_unref(error);
  if (text) return failure(*text);
  return {};
}

Result<JSCValue*> evaluate(Host& host, std::string_view code, const char* uri) {
  JSCValue* value = jsc_context_evaluate_with_source_uri(host.context, code.data(), static_cast<gssize>(code.size()), uri, 1);
  if (auto error = take_exception(host.context)) {
    if (value) g_object_unref(value);
    return failure(*error);
  }
  return value;
}

Result<void> host(int argc, char** argv) {
  auto port = port_argument(argc > 2 ? argv[2] : nullptr);
  if (!port) return port.failed();
  if (argc <= 3) return failure("Expected an extension entry file.");
  std::error_code ec;
  fs::path entry = fs::canonical(argv[3], ec);
  if (ec) return failure(ec.message());
  if (!valid_utf8(entry.string())) return failure("The entry path must be valid UTF-8.");
  std::optional<nlohmann::json> invocation;
  if (argc > 4) {
    std::string_view text(argv[4]);
    auto parsed = valid_utf8(text) ? json::read_strict(text, json::kMaxNesting + kInvocationLevels)
                                   : Result<nlohmann::json>(failure(""));
    if (!parsed) return failure("Invalid extension invocation.");
    invocation = std::move(*parsed);
  }
  auto resources = ombrel::resourceDirectory();
  fs::path runtime_dir = resources ? *resources / "extension-runtime" : fs::path("/nonexistent");
  if (auto dir = ombrel::environment("OMBREL_EXTENSION_RUNTIME")) runtime_dir = *dir;
  // Module paths are compared resolved, so both folders are resolved too (the
  // runtime may be reached through a symbolic link).
  if (fs::path real = fs::canonical(runtime_dir, ec); !ec) runtime_dir = real;
  fs::path extension_dir = fs::current_path(ec);
  if (ec) return failure(ec.message());

  Host host;
  host.port = *port;
  host.cache = transpile_cache();
  host.loop = g_main_context_new();
  g_main_context_push_thread_default(host.loop);
  host.context = jsc_context_new();
  the_host = &host;

  auto prelude = evaluate(host, kHostPrelude, "ombrel-host-prelude");
  if (!prelude) return prelude.failed();
  JSCValue* n = natives(host.context);
  JSCValue* runtime = jsc_value_new_string(host.context, runtime_dir.c_str());
  JSCValue* own = jsc_value_new_string(host.context, extension_dir.c_str());
  JSCValue* ignored = jsc_value_function_call(*prelude, JSC_TYPE_VALUE, n, JSC_TYPE_VALUE, runtime, JSC_TYPE_VALUE,
                                              own, G_TYPE_NONE);
  if (ignored) g_object_unref(ignored);
  g_object_unref(own);
  g_object_unref(runtime);
  g_object_unref(n);
  g_object_unref(*prelude);
  if (auto error = take_exception(host.context)) return failure(*error);

  Result<JSCValue*> started = failure("");
  if (!invocation) {
    JSCValue* import = jsc_context_get_value(host.context, "__ombrelImport");
    JSCValue* promise = jsc_value_function_call(import, G_TYPE_STRING, entry.c_str(), G_TYPE_NONE);
    g_object_unref(import);
    if (auto error = take_exception(host.context)) return failure(*error);
    started = promise;
  } else {
    JSCValue* value = jsc_value_new_from_json(host.context, invocation->dump().c_str());
    jsc_context_set_value(host.context, "__ombrelInvocation", value);
    g_object_unref(value);
    JSCValue* path = jsc_value_new_string(host.context, entry.c_str());
    jsc_context_set_value(host.context, "__ombrelEntry", path);
    g_object_unref(path);
    started = evaluate(host, kInvocationBootstrap, "ombrel-extension-invocation");
    if (!started) return started.failed();
  }
  JSCValue* watch = jsc_context_get_value(host.context, "__ombrelWatch");
  JSCValue* state = jsc_value_function_call(watch, JSC_TYPE_VALUE, *started, G_TYPE_NONE);
  g_object_unref(watch);
  g_object_unref(*started);
  auto settled = settle(host, state);
  g_object_unref(state);
  if (!settled) return settled;

  if (invocation && invocation->is_object() && invocation->contains("response") && (*invocation)["response"].is_string()) {
    JSCValue* result = jsc_context_get_value(host.context, "__ombrelResult");
    char* text = jsc_value_to_json(result, 0);
    std::string json_text = text ? text : "null";
    g_free(text);
    g_object_unref(result);
    jsc_context_clear_exception(host.context);
    if (json_text.size() > kResultLimit) return failure("The window drop result exceeded 64 KiB.");
    std::string response = (*invocation)["response"].get<std::string>();
    int fd = ::open(response.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failure(system_text(errno));
    bool written = ::write(fd, json_text.data(), json_text.size()) == static_cast<ssize_t>(json_text.size());
    int e = errno;
    ::close(fd);
    if (!written) return failure(system_text(e));
  }

  // The event loop runs until no timer is left, then the process ends.
  while (!host.timers.empty()) g_main_context_iteration(host.loop, TRUE);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void* host_thread(void* data) {
  auto* args = static_cast<HostArgs*>(data);
  ombrel::setThreadName("ombrel-extension");
  auto result = host(args->argc, args->argv);
  if (!result) args->error = result.error();
  args->returned = true;
  return nullptr;
}

}  // namespace

void run_host(int argc, char** argv) {
  HostArgs args{argc, argv, std::nullopt, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, host_thread, &args);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "%s\n", system_text(rc).c_str());
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!args.returned) std::fprintf(stderr, "The extension host panicked.\n");
  else if (args.error) std::fprintf(stderr, "%s\n", args.error->c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace ombrel_desktop::extensions::runner
