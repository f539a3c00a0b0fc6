/*
 * Finds the program's desktop entry, reads its version and command line, and searches /proc to
 * tell whether it runs. Nothing found is cached: environment, entry files and processes are looked
 * up again at each query, so an answer holds for the moment it was asked. launch() and
 * sendAsyncOutput() push their blocking work through offThread, while the plain functions block
 * their caller. The only state kept here is the extension check, under checkLock, and the mutex
 * that puts launches in a row.
 */
#include "service/speech/wispr_flow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "service/speech/child_program.hpp"
#include "service/speech/sound_server.hpp"
#include "service/speech/speech_catalog.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Held whenever the function behind extensionCheck() is read or replaced.
std::mutex checkLock;
std::function<bool()>& extensionCheck() {
  static std::function<bool()> check;
  return check;
}

// Splits at colons and drops empty parts, so "/a::/b" gives /a and /b. The <= in the loop lets a
// list that ends in a colon finish on one last empty part, which is dropped too.
std::vector<fs::path> splitPath(const std::string& list) {
  std::vector<fs::path> dirs;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    std::string dir = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!dir.empty()) dirs.emplace_back(dir);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return dirs;
}

// The data folders where desktop entries live, most important first.
std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> folders;
  auto home = environment("XDG_DATA_HOME");
  folders.push_back((home && !home->empty() ? fs::path(*home) : homeDirectory() / ".local/share") / "applications");
  auto dirs = environment("XDG_DATA_DIRS");
  for (const auto& dir : splitPath(dirs && !dirs->empty() ? *dirs : "/usr/local/share:/usr/share"))
    folders.push_back(dir / "applications");
  return folders;
}

// The ";"-separated values of a key in a key file (empty when absent).
std::vector<std::string> listValues(const fs::path& file, const char* group, const char* key) {
  std::vector<std::string> values;
  GKeyFile* keys = g_key_file_new();
  // Errors are not asked for: a missing or malformed file gives no values, the same as an absent
  // key.
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gsize count = 0;
    if (gchar** list = g_key_file_get_string_list(keys, group, key, &count, nullptr)) {
      for (gsize i = 0; i < count; ++i)
        if (list[i][0]) values.emplace_back(list[i]);
      g_strfreev(list);
    }
  }
  g_key_file_free(keys);
  return values;
}

// A desktop entry file name as xdg-mime names it ("vendor-app.desktop" may
// sit in "vendor/app.desktop").
std::optional<fs::path> findEntry(const std::string& name) {
  // The name comes from a mimeapps.list file and is joined to a folder below, so one with a slash
  // or ".." is refused: it could name a file elsewhere.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return std::nullopt;
  std::string nested = name;
  // Only the first dash becomes a slash: "vendor-my-app.desktop" is also tried as
  // "vendor/my-app.desktop". Both spellings are tried in one folder before the next, less
  // important folder.
  if (auto dash = nested.find('-'); dash != std::string::npos) nested[dash] = '/';
  for (const auto& folder : applicationFolders()) {
    for (const auto& candidate : {folder / name, folder / nested}) {
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> entryValue(const fs::path& entry, const char* key) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* text = g_key_file_get_string(file, "Desktop Entry", key, nullptr)) {
      value = text;
      g_free(text);
    }
  }
  g_key_file_free(file);
  return value;
}

// The entry's command line without its field codes.
std::vector<std::string> entryCommand(const fs::path& entry) {
  std::vector<std::string> arguments;
  auto exec = entryValue(entry, "Exec");
  if (!exec) return arguments;
  gchar** argv = nullptr;
  // Splits by shell quoting rules without expanding or running anything. An unmatched quote or an
  // empty line is a failure, which the callers see as an entry without a command.
  if (!g_shell_parse_argv(exec->c_str(), nullptr, &argv, nullptr)) return arguments;
  for (gchar** a = argv; *a; ++a) {
    std::string argument = *a;
    if (argument.size() == 2 && argument[0] == '%') continue;  // %u, %f, %i, …
    std::string plain;
    for (size_t i = 0; i < argument.size(); ++i) {
      // Skips the first of two percent signs, so "50%%" becomes "50%". A single percent sign
      // inside a longer word stays as it is.
      if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
      plain += argument[i];
    }
    arguments.push_back(plain);
  }
  g_strfreev(argv);
  return arguments;
}

// Answers the path with its symbolic links resolved, because processRuns() compares whole paths
// and /proc shows the resolved executable. A name with a slash is taken as a path; others are
// searched for along PATH.
std::optional<fs::path> resolveProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    char real[PATH_MAX];
    if (realpath(program.c_str(), real)) return fs::path(real);
    return std::nullopt;
  }
  auto path = environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(':', at);
    std::string dir = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // An empty part of PATH means the current directory, so it must be kept here; splitPath()
    // would drop it.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    char real[PATH_MAX];
    if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), real)) return fs::path(real);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// A process's command line (its words each ended by a NUL); empty when it
// cannot be read. A process may end while it is read, which an input stream
// reports by throwing.
std::string processCommandLine(const std::string& pid) {
  std::string all;
  int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is not the end of the file, so
    // it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return all;
}

// Some process runs `program`: as its executable, or as the script its
// interpreter was given.
bool processRuns(const fs::path& program) {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    // Only the all-digit names in /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    char exe[PATH_MAX];
    // readlink adds no NUL, so the text is built from the returned length. It fails for processes
    // whose link may not be read, and those are then judged by their command line alone.
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && fs::path(std::string(exe, size_t(n))) == program) {
      found = true;
      break;
    }
    std::string all = processCommandLine(pid);
    size_t first = all.find('\0');
    // No NUL means an empty or unreadable command line, as kernel threads have.
    if (first == std::string::npos) continue;
    // For "/usr/bin/python3", NUL, "/opt/app/run.py", NUL, first is 16 and the second word is the
    // script. With a single word the second comes out empty and is skipped below.
    std::string second = all.substr(first + 1, all.find('\0', first + 1) - first - 1);
    for (const auto& argument : {all.substr(0, first), second}) {
      char real[PATH_MAX];
      // Relative words are passed over: realpath would resolve them against this process's
      // directory and not the other one's.
      if (!argument.empty() && argument[0] == '/' && realpath(argument.c_str(), real) && fs::path(real) == program) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  closedir(proc);
  return found;
}

// Characters a URL may hold as they are.
bool validUrl(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (std::isalnum(c)) continue;
    if (std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(char(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Works on bytes, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
// percent sign is not among the kept characters and turns into %25, so text that already holds
// escapes is encoded a second time. The bytes are unsigned to keep both hex indexes within 0 to
// 15.
std::string percentEncodeQuery(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> WisprFlow::command() {
  auto value = environment("OMBREL_WISPR_FLOW_COMMAND");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> WisprFlow::appURL() {
  // As xdg-mime finds the default handler: the mimeapps.list files first,
  // then any desktop entry that declares the type.
  std::vector<fs::path> lists;
  auto config = environment("XDG_CONFIG_HOME");
  lists.push_back((config && !config->empty() ? fs::path(*config) : homeDirectory() / ".config") / "mimeapps.list");
  auto configDirs = environment("XDG_CONFIG_DIRS");
  for (const auto& dir : splitPath(configDirs && !configDirs->empty() ? *configDirs : "/etc/xdg"))
    lists.push_back(dir / "mimeapps.list");
  auto folders = applicationFolders();
  for (const auto& folder : folders) lists.push_back(folder / "mimeapps.list");
  // The first name whose entry exists wins; a name left over from a removed program is passed over
  // for the next one.
  for (const auto& list : lists) {
    for (const auto& name : listValues(list, "Default Applications", kMimeType))
      if (auto entry = findEntry(name)) return entry;
  }
  for (const auto& folder : folders) {
    std::error_code error;
    std::vector<fs::path> entries;
    // With the error argument a folder that does not exist gives an empty range instead of
    // throwing.
    for (const auto& item : fs::directory_iterator(folder, error))
      if (item.path().extension() == ".desktop") entries.push_back(item.path());
    // A directory is listed in no fixed order. Sorting makes the choice repeatable: of a.desktop
    // and b.desktop, both declaring the type, a.desktop is taken.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      for (const auto& type : listValues(entry, "Desktop Entry", "MimeType"))
        if (type == kMimeType) return entry;
    }
  }
  return std::nullopt;
}

namespace {

// Takes an entry already found, so status() can use one lookup for several members.
std::optional<std::string> versionOf(const std::optional<fs::path>& entry) {
  if (!entry) return std::nullopt;
  if (auto v = entryValue(*entry, "X-AppImage-Version")) return v;
  return entryValue(*entry, "X-Version");
}

bool runs(const std::optional<fs::path>& entry) {
  if (!entry) return false;
  auto arguments = entryCommand(*entry);
  if (arguments.empty()) return false;
  auto program = resolveProgram(arguments[0]);
  return program && processRuns(*program);
}

}  // namespace

bool WisprFlow::installed() { return command().has_value() || appURL().has_value(); }

std::optional<std::string> WisprFlow::version() { return versionOf(appURL()); }

bool WisprFlow::running() { return command() || runs(appURL()); }

asio::awaitable<bool> WisprFlow::launch(std::function<bool()> cancelled) {
  if (command()) co_return true;
  auto entry = co_await offThread<std::optional<fs::path>>([] { return appURL(); });
  if (!entry) co_return false;
  // One copy of the program: a running one is left as it is, and launches at
  // the same moment look and start one after the other.
  std::function<std::string()> start = [entry] {
    // Shared by all launches in this process. It is held on the offThread side across both the
    // look and the start, so a second launch looks only after the first has started its copy.
    static std::mutex launching;
    std::lock_guard guard(launching);
    // An empty string stands for success here, whether the program ran already or was just
    // started.
    if (runs(entry)) return std::string();
    auto arguments = entryCommand(*entry);
    return arguments.empty() ? std::string("the desktop entry has no command") : startDetached(arguments);
  };
  std::string failure = co_await offThread<std::string>(std::move(start));
  if (!failure.empty()) {
    log("wispr flow: couldn't start it: " + failure);
    WisprFlowHealth::shared().recordError("Couldn't launch Wispr Flow: " + failure);
    co_return false;
  }
  auto opened = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The wait runs its full 5 s even when the program is up sooner or ran before. Cancellation is
  // looked at before each 250 ms pause, so it is noticed up to about that much later.
  while (std::chrono::steady_clock::now() - opened < std::chrono::seconds(5)) {
    if (cancelled && cancelled()) co_return false;
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  DesktopSpeechCatalog::shared().announceNow();
  // The answer comes from a fresh look at the processes, so a program that started and then quit
  // counts as not launched.
  co_return co_await offThread<bool>([] { return running(); });
}

asio::awaitable<std::pair<bool, std::string>> WisprFlow::sendAsyncOutput(std::string text) {
  using Answer = std::pair<bool, std::string>;
  // Jobs are named before they are awaited: GCC 12 destroys a temporary with
  // captures in a co_await expression twice.
  std::function<Answer()> job;
  if (auto configured = command()) {
    job = [configured = *configured, text]() -> Answer {
      // The text travels as the positional parameter $1 ("sh" is $0) and is never parsed as shell
      // code, whatever quotes or dollar signs it holds. Only the configured command is shell text:
      // with "say" configured, the script is say "$1" and "a b" arrives as one argument.
      auto result = runProgram({"/bin/sh", "-c", configured + " \"$1\"", "sh", text});
      if (!result.started) {
        log("wispr flow: " + configured + " failed: " + result.error);
        return {false, ""};
      }
      // A failing command still hands back what it printed.
      return {result.exitStatus == 0, result.output};
    };
  } else {
    std::string url = std::string(kScheme) + text;
    // Checked before a job exists, so text that cannot stand in a link starts no process. Callers
    // must have encoded it already.
    if (!validUrl(url)) co_return Answer{false, ""};
    job = [url, text]() -> Answer {
      // BROWSER=false: a link nobody handles must not end up in a web browser.
      // Its output is not read: a program it starts may keep it open.
      auto result = runProgram({"xdg-open", url}, {{"BROWSER", "false"}}, ProgramOutput::discard);
      if (!result.started || result.exitStatus != 0) {
        log("wispr flow: " + text + " failed: " +
            (result.started ? "xdg-open exited with status " + std::to_string(result.exitStatus) : result.error));
        return {false, ""};
      }
      return {true, ""};
    };
  }
  Answer answer = co_await offThread<Answer>(std::move(job));
  co_return answer;
}

// Checks the digits as text, so no number can overflow. Surrounding white space and one leading
// plus sign are allowed; a missing file, a minus sign or more than 20 characters mean no consent.
bool WisprFlow::hasConsent(const fs::path& linkDirectory) {
  std::ifstream in(linkDirectory / "speech-sharing-v1-wispr-flow");
  if (!in) return false;
  std::string text = trimmed(std::string((std::istreambuf_iterator<char>(in)), {}));
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Two strings of 20 digits compare as their numbers do, so this refuses whatever exceeds the
  // largest unsigned 64-bit value, such as 18446744073709551616.
  if (text.size() == 20 && text > "18446744073709551615") return false;
  // Zero in any length, such as "000", has no other digit and grants nothing.
  return text.find_first_not_of('0') != std::string::npos;
}

bool WisprFlow::audioCaptureReady() {
  int error = 0;
  // Tries a connection at each call; the error code is not passed on, so callers learn only yes or
  // no.
  return SoundServer::connect(&error) != nullptr;
}

std::string WisprFlow::switchMicCommand() {
  // The microphone's name has spaces, which validUrl() would refuse if they were not encoded.
  return "switch-mic?mic_name=" + percentEncodeQuery(QuestMicrophone::kName);
}

void WisprFlow::setExtensionCheck(std::function<bool()> check) {
  std::lock_guard guard(checkLock);
  extensionCheck() = std::move(check);
}

bool WisprFlow::extensionEnabled() {
  std::function<bool()> check;
  {
    std::lock_guard guard(checkLock);
    // Copied under the lock and called outside it, so a slow check blocks nobody and may itself
    // call setExtensionCheck(). A check that was just replaced can therefore still be running.
    check = extensionCheck();
  }
  return check ? check() : false;
}

nlohmann::json WisprFlow::status(const fs::path& linkDirectory) {
  auto health = WisprFlowHealth::shared().snapshot();
  bool configured = command().has_value();
  // Looked up once for installed, running and version, so the three describe the same entry.
  auto entry = appURL();
  nlohmann::json status = {{"extension_enabled", extensionEnabled()},
                           {"installed", configured || entry.has_value()},
                           {"running", configured || runs(entry)},
                           {"consent", hasConsent(linkDirectory)},
                           {"busy", WisprFlowUtterance::busy()},
                           {"testing", health.testing},
                           {"audio_capture_ready", audioCaptureReady()}};
  // Members without a value are left out and not set to null, so readers must test for their
  // presence.
  if (auto v = versionOf(entry)) status["version"] = *v;
  if (health.lastStatus) status["last_status"] = *health.lastStatus;
  if (health.lastLatencyMs) status["last_latency_ms"] = *health.lastLatencyMs;
  if (health.lastError) status["last_error"] = *health.lastError;
  if (health.testResult) status["test_result"] = *health.testResult;
  return status;
}

}  // namespace ombrel::speech
