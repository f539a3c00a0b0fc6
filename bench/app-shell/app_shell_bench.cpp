// bench-app-shell: the desktop app as a desktop user meets it: on a private X
// server, with the session services every desktop runs (its own session bus,
// an unlocked keyring, AT-SPI's accessibility bus), terminals on. Each run,
// interleaved with its floors, prints:
//   - start-up: ombrel-desktop started to its main window mapped, and to the
//     first page painted in it; cold (the first start of a new user: a home
//     with nothing in it yet) and warm (the same home again), beside the same
//     app with the session bus disabled;
//   - the pages' commands over the loopback back-end, a keep-alive client
//     sending each in turn: "status" cold (the first calls after the start)
//     and warm, and the other commands the pages poll, beside the same app
//     with the bus disabled and a minimal HTTP server answering the same
//     bytes;
//   - the app's resident memory when idle with its one web view.
// Then min / median / max over the runs beside the goals, the load average of
// each run, and the round trip of a trivial command from a page in a WebKitGTK
// view through the script message handler and back (in this process, in the
// same kind of session). Figures only; nothing is asserted.
//
// Usage: bench-app-shell [--evict] [RUNS] [PEER] (RUNS defaults to 3). PEER is
// another build's ombrel-desktop, measured in turn with this build's in every
// run. --evict adds, to every run, a start with the files the app and its
// WebKit processes read dropped from the page cache first, as a start after a
// reboot (pages another program maps stay, so on a busy machine it is a
// partly cold start).
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/core/shell/gtk_shell.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_app_address.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ombrel::testing::ChildProcess;
using ombrel::testing::DesktopSession;
using ombrel::testing::TempDir;
using ombrel::testing::XDisplay;
namespace fs = std::filesystem;
namespace macos = ombrel_desktop::macos;
namespace ipc = ombrel_desktop::ipc;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr int kStatusCalls = 500;  // per phase, cold and warm
constexpr int kOtherCalls = 200;   // per other command

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
  return text;
}

// ---- memory ---------------------------------------------------------------

// Resident and proportional (shared pages split among their users) kilobytes
// of a process, and its parent and name.
struct ProcessInfo {
  long rssKb = 0;
  long pssKb = 0;
  int parent = 0;
  std::string name;
};

ProcessInfo info(int pid) {
  ProcessInfo out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) out.name = line.substr(line.find_first_not_of(" \t", 5));
    if (line.rfind("PPid:", 0) == 0) out.parent = std::stoi(line.substr(5));
    if (line.rfind("VmRSS:", 0) == 0) out.rssKb = std::stol(line.substr(6));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Pss:", 0) == 0) out.pssKb = std::stol(line.substr(4));
  return out;
}

// The kinds of the app's mappings the breakdown tells apart, in print order.
const std::vector<std::string> kKinds = {"heap, stacks and other anonymous memory", "the app's executable",
                                         "WebKitGTK and JavaScriptCore", "GL driver (Mesa, LLVM, GLX/EGL)",
                                         "other libraries", "other files and shared memory"};

std::string kindOf(const std::string& path) {
  if (path.empty() || path[0] == '[') return kKinds[0];
  if (path.find("/bin/ombrel-desktop") != std::string::npos) return kKinds[1];
  if (path.find("libwebkit2gtk") != std::string::npos || path.find("libjavascriptcoregtk") != std::string::npos)
    return kKinds[2];
  for (const char* driver : {"_dri.so", "libLLVM", "libGLX_mesa", "libEGL_mesa", "libglapi", "libgbm", "libz3"})
    if (path.find(driver) != std::string::npos) return kKinds[3];
  if (path.find(".so") != std::string::npos) return kKinds[4];
  return kKinds[5];
}

// Resident and private (not shared with another process) kilobytes of each
// kind of mapping of a process, from /proc/PID/smaps.
std::map<std::string, std::pair<long, long>> breakdown(int pid) {
  std::map<std::string, std::pair<long, long>> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string skip, path;
      words >> skip >> skip >> skip >> skip;
      std::getline(words >> std::ws, path);
      kind = kindOf(path);
    } else if (first == "Rss:" || first == "Private_Clean:" || first == "Private_Dirty:") {
      long kb = 0;
      words >> kb;
      (first == "Rss:" ? out[kind].first : out[kind].second) += kb;
    }
  }
  return out;
}

struct Memory {
  long appRss = 0, webkitRss = 0, appPss = 0, webkitPss = 0;
  std::map<std::string, std::pair<long, long>> kinds;
  std::set<std::string> files;  // the files the app and its WebKit processes map
};

// The files a process maps (programs, libraries, data), by path.
void mappedFiles(int pid, std::set<std::string>& out) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find(" /");
    if (slash == std::string::npos || line.find("(deleted)") != std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    if (path.rfind("/dev/", 0) == 0 || path.rfind("/memfd:", 0) == 0) continue;
    out.insert(path);
  }
}

// Their total size in bytes.
uint64_t bytesOf(const std::set<std::string>& files) {
  uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec) total += size;
  }
  return total;
}

// Drops the files' pages from the page cache, as after a reboot (pages that
// other programs map stay).
void evict(const std::set<std::string>& files) {
  for (const auto& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The app's RSS and that of its WebKit helper processes (children or grandchildren).
Memory memory(int app) {
  Memory m;
  DIR* dir = opendir("/proc");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    auto p = info(pid);
    if (p.name.rfind("WebKit", 0) != 0) continue;
    for (int up = p.parent, depth = 0; up > 1 && depth < 4; up = info(up).parent, ++depth) {
      if (up == app) {
        m.webkitRss += p.rssKb;
        m.webkitPss += p.pssKb;
        mappedFiles(pid, m.files);
        break;
      }
    }
  }
  if (dir) closedir(dir);
  auto self = info(app);
  m.appRss = self.rssKb;
  m.appPss = self.pssKb;
  m.kinds = breakdown(app);
  mappedFiles(app, m.files);
  return m;
}

// ---- commands over HTTP -------------------------------------------------------

// Round trips of one keep-alive connection, in milliseconds.
class Client {
 public:
  Client(uint16_t port, std::string token) : socket_(context_), token_(std::move(token)) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
  }
  // Sends `command` `count` times; the round trips, and the last body in `body`.
  std::vector<double> time(const std::string& command, const std::string& arguments, int count,
                           std::string* body = nullptr) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      http::request<http::string_body> request(http::verb::post, "/ipc/" + command, 11);
      request.set(http::field::host, "127.0.0.1");
      request.set(http::field::content_type, "application/json");
      if (!token_.empty()) request.set("x-ombrel-token", token_);
      request.keep_alive(true);
      request.body() = arguments;
      request.prepare_payload();
      http::response<http::string_body> response;
      auto begin = Clock::now();
      http::write(socket_, request);
      http::read(socket_, buffer_, response);
      out.push_back(ms(Clock::now() - begin));
      if (body && i + 1 == count) *body = response.body();
    }
    return out;
  }

 private:
  boost::asio::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string token_;
};

// The floor: an HTTP server that answers every request with the same JSON.
class MinimalServer {
 public:
  explicit MinimalServer(std::string body)
      : body_(std::move(body)), acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.keep_alive(true);
        response.body() = body_;
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) return;
      }
    });
  }
  ~MinimalServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string body_;
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- one start of the app ---------------------------------------------------

// Whether the window shows more than one colour (the page has painted).
bool painted(XDisplay& display, unsigned long window, const std::string& file) {
  int status = -1;
  display.run({"xwd", "-silent", "-id", std::to_string(window), "-out", file}, &status);
  if (status != 0) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4096) return false;
  // The pixels are the last width*height*4 bytes; count distinct values in a sample.
  std::set<uint32_t> colours;
  for (size_t i = bytes.size() / 2; i + 4 <= bytes.size() && colours.size() < 8; i += 4 * 97) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + i, 4);
    colours.insert(v & 0xffffff);
  }
  return colours.size() >= 4;
}

// A user's home the app runs in; the same one again makes a warm start. Its
// terminals (the ombrel-tmux server, which outlives the app as a user's
// terminals do) end with it.
struct Home {
  Home() {
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
  }
  ~Home() {
    ChildProcess({.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-S", tmuxSocket().string(), "kill-server"},
                  .environment = {},
                  .pipeStdin = false,
                  .inChild = {}})
        .waitExit(10s);
  }
  fs::path tmuxSocket() const { return run / "tmux.sock"; }
  TempDir dir;
  fs::path run = fs::path(dir.path()) / "run";
};

struct Timings {
  std::vector<double> cold, warm;                     // "status"
  std::map<std::string, std::vector<double>> others;  // warm
  std::string statusBody;
};

struct Start {
  double mapped = 0, paint = 0;
  std::optional<Timings> commands;
  std::optional<Memory> idle;
};

// The commands the pages poll besides "status", with their arguments.
const std::vector<std::pair<std::string, std::string>> kOtherCommands = {
    {"settings", R"({"since":0})"},
    {"packs", "{}"},
    {"speech_status", R"({"since":0})"},
    {"link_pairing_status", "{}"},
    {"desktop_settings", R"({"operation":"general","args":null})"},
};

struct StartWhat {
  bool commands = false;
  bool idleMemory = false;
};

std::optional<Start> startOnce(const std::string& program, Home& home, const std::map<std::string, std::string>& session,
                               StartWhat what) {
  XDisplay display(XDisplay::Options{.width = 1280, .height = 900, .windowManager = false});
  std::map<std::string, std::string> environment = {{"HOME", home.dir.path()},
                                                    {"XDG_RUNTIME_DIR", home.run.string()},
                                                    {"XDG_DATA_HOME", home.dir.path() + "/data"},
                                                    {"OMBREL_TMUX_STATE", home.dir.path() + "/tmux-state"},
                                                    {"OMBREL_TMUX_SOCKET", home.tmuxSocket().string()},
                                                    {"TMUX_TMPDIR", home.run.string()},
                                                    {"OMBREL_RELAY_HOST", "127.0.0.1:9"},
                                                    {"OMBREL_DESKTOP_HTTP_PORT", "0"},
                                                    {"DISPLAY", display.name()}};
  for (const auto& [name, value] : session) environment[name] = value;
  fs::remove(home.run / "dev.brevant.ombrel.desktop.http-url");
  auto started = Clock::now();
  ChildProcess app({.arguments = {program, "--port", std::to_string(ombrel::testing::freePort()), "--link-port", "0",
                                  "--tmux-sync-port", "0", "--display-port",
                                  std::to_string(ombrel::testing::freePort()), "--link-directory",
                                  home.dir.path() + "/link"},
                    .environment = environment,
                    .pipeStdin = true,
                    .inChild = {}});
  std::optional<unsigned long> window;
  while (!window && Clock::now() - started < 30s) {
    std::string tree = display.run({"xwininfo", "-root", "-tree"});
    auto at = tree.find("\"Ombrel Desktop\": (\"ombrel-desktop\"");
    if (at != std::string::npos) {
      auto begin = tree.rfind("0x", at);
      window = std::stoul(tree.substr(begin, at - begin), nullptr, 16);
    }
  }
  if (!window) {
    std::printf("start-up of %s: the main window did not appear\n%s\n", program.c_str(), app.stderrText().c_str());
    return std::nullopt;
  }
  Start out;
  out.mapped = ms(Clock::now() - started);
  std::string shot = home.dir.path() + "/shot.xwd";
  while (!painted(display, *window, shot) && Clock::now() - started < 30s) {
  }
  out.paint = ms(Clock::now() - started);
  if (what.commands) {
    auto address = ombrel::testing::waitForDesktopAppAddress(home.run, 30s);
    if (!address) {
      std::printf("%s wrote no back-end address\n", program.c_str());
      return std::nullopt;
    }
    Client client(address->port, address->token);
    Timings timings;
    timings.cold = client.time("status", R"({"since":0})", kStatusCalls);
    timings.warm = client.time("status", R"({"since":0})", kStatusCalls, &timings.statusBody);
    for (const auto& [command, arguments] : kOtherCommands)
      timings.others[command] = client.time(command, arguments, kOtherCalls);
    out.commands = std::move(timings);
  }
  if (what.idleMemory) {
    std::this_thread::sleep_for(5s);
    out.idle = memory(app.pid());
  }
  app.signal(SIGINT);
  app.waitExit(15s);
  return out;
}

// ---- the runs ---------------------------------------------------------------

struct Run {
  std::string loadBefore, loadAfter;
  Start cold, warm, floor;  // with the session: the first start, the same home again; the bus disabled
  std::optional<Start> evicted;  // a first start with the app's files out of the page cache
  std::vector<double> minimal;
};

// The files the app and its WebKit processes mapped at the last warm start.
std::set<std::string> appFiles;

std::string spread(std::vector<double> v, const char* format = "%.0f / %.0f / %.0f") {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, format, v.front(), v[v.size() / 2], v.back());
  return text;
}

std::string p50p99(const std::vector<double>& samples) {
  char text[64];
  std::snprintf(text, sizeof text, "p50 %.2f p99 %.2f ms", quantile(samples, 0.5), quantile(samples, 0.99));
  return text;
}

std::optional<Run> runOnce(const std::string& program, bool evicting) {
  Run run;
  run.loadBefore = loadAverage();
  if (evicting) {
    Home other;
    DesktopSession session(other.dir.path(), {});
    evict(appFiles);
    run.evicted = startOnce(program, other, session.environment(), {.commands = false, .idleMemory = false});
    if (!run.evicted) return std::nullopt;
  }
  Home home;
  DesktopSession session(home.dir.path(), {});
  if (!session.error().empty()) {
    std::printf("the desktop session did not start: %s\n", session.error().c_str());
    return std::nullopt;
  }
  auto cold = startOnce(program, home, session.environment(), {.commands = true, .idleMemory = false});
  if (!cold) return std::nullopt;
  auto warm = startOnce(program, home, session.environment(), {.commands = false, .idleMemory = true});
  if (!warm) return std::nullopt;
  auto floor = startOnce(program, home, {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}, {.commands = true, .idleMemory = false});
  if (!floor) return std::nullopt;
  run.cold = *cold;
  run.warm = *warm;
  run.floor = *floor;
  appFiles = warm->idle->files;
  {
    MinimalServer server(cold->commands->statusBody);
    Client client(server.port(), "");
    client.time("status", R"({"since":0})", kStatusCalls);
    run.minimal = client.time("status", R"({"since":0})", kStatusCalls);
  }
  run.loadAfter = loadAverage();
  return run;
}

void printRun(const std::string& program, int index, const Run& run) {
  std::printf("run %d of %s (load average %s at its start, %s at its end)\n", index + 1, program.c_str(),
              run.loadBefore.c_str(), run.loadAfter.c_str());
  std::printf("  start-up with the session bus: cold mapped %.0f ms, painted %.0f ms; warm mapped %.0f ms, painted "
              "%.0f ms; bus disabled (warm) mapped %.0f ms, painted %.0f ms\n",
              run.cold.mapped, run.cold.paint, run.warm.mapped, run.warm.paint, run.floor.mapped, run.floor.paint);
  if (run.evicted)
    std::printf("  start-up with the app's files out of the page cache: mapped %.0f ms, painted %.0f ms\n",
                run.evicted->mapped, run.evicted->paint);
  const auto& with = *run.cold.commands;
  const auto& without = *run.floor.commands;
  std::printf("  status with the session bus: cold %s, warm %s; bus disabled: cold %s, warm %s; minimal server %s "
              "(%zu-byte answer)\n",
              p50p99(with.cold).c_str(), p50p99(with.warm).c_str(), p50p99(without.cold).c_str(),
              p50p99(without.warm).c_str(), p50p99(run.minimal).c_str(), with.statusBody.size());
  for (const auto& [command, arguments] : kOtherCommands)
    std::printf("  %s with the session bus %s; bus disabled %s\n", command.c_str(), p50p99(with.others.at(command)).c_str(),
                p50p99(without.others.at(command)).c_str());
}

void report(const std::string& program, const std::vector<Run>& runs) {
  int count = static_cast<int>(runs.size());
  auto pick = [&](auto value) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(value(r));
    return v;
  };
  const char* fine = "%.2f / %.2f / %.2f";
  std::printf("\n%s, min / median / max of %d runs\n", program.c_str(), count);
  std::printf("  load average (1 min) at the runs' starts: %s\n",
              spread(pick([](const Run& r) { return std::stod(r.loadBefore); }), "%.1f / %.1f / %.1f").c_str());
  std::printf("  first page painted, warm, with the session bus: %s ms (goal <= 1000 ms on a quiet machine); cold %s ms; "
              "bus disabled %s ms\n",
              spread(pick([](const Run& r) { return r.warm.paint; })).c_str(),
              spread(pick([](const Run& r) { return r.cold.paint; })).c_str(),
              spread(pick([](const Run& r) { return r.floor.paint; })).c_str());
  if (runs.front().evicted)
    std::printf("  first page painted with the app's files out of the page cache: %s ms\n",
                spread(pick([](const Run& r) { return r.evicted->paint; })).c_str());
  std::printf("  the files a start maps (the app, its WebKit processes, their libraries and data; a start after a "
              "reboot reads the parts it touches): %zu files, %.0f MB in all\n", runs.back().warm.idle->files.size(),
              static_cast<double>(bytesOf(runs.back().warm.idle->files)) / 1e6);
  std::printf("  main window mapped, warm: %s ms; cold %s ms; bus disabled %s ms\n",
              spread(pick([](const Run& r) { return r.warm.mapped; })).c_str(),
              spread(pick([](const Run& r) { return r.cold.mapped; })).c_str(),
              spread(pick([](const Run& r) { return r.floor.mapped; })).c_str());
  auto statusLine = [&](const char* what, auto samples) {
    std::printf("  %s: p50 %s ms, p99 %s ms\n", what,
                spread(pick([&](const Run& r) { return quantile(samples(r), 0.5); }), fine).c_str(),
                spread(pick([&](const Run& r) { return quantile(samples(r), 0.99); }), fine).c_str());
  };
  std::printf("  status (goal with the session bus: p50 <= 1.5 ms, p99 <= 5 ms):\n");
  statusLine("  with the session bus, cold", [](const Run& r) { return r.cold.commands->cold; });
  statusLine("  with the session bus, warm", [](const Run& r) { return r.cold.commands->warm; });
  statusLine("  bus disabled, warm (floor)", [](const Run& r) { return r.floor.commands->warm; });
  statusLine("  minimal HTTP server, same answer (floor)", [](const Run& r) { return r.minimal; });
  for (const auto& [command, arguments] : kOtherCommands) {
    std::string name = "  " + command + " with the session bus";
    statusLine(name.c_str(), [&](const Run& r) { return r.cold.commands->others.at(command); });
  }
  auto mb = [&](auto value) {
    return spread(pick([&](const Run& r) { return static_cast<double>(value(*r.warm.idle)) / 1024.0; }), "%.1f / %.1f / %.1f");
  };
  std::printf("  idle memory 5 s after a warm start's first paint (goal <= 150 MB):\n");
  std::printf("    RSS: app %s MB, app with its WebKit processes %s MB\n", mb([](const Memory& m) { return m.appRss; }).c_str(),
              mb([](const Memory& m) { return m.appRss + m.webkitRss; }).c_str());
  std::printf("    PSS (pages shared between them counted once): app %s MB, app with its WebKit processes %s MB\n",
              mb([](const Memory& m) { return m.appPss; }).c_str(),
              mb([](const Memory& m) { return m.appPss + m.webkitPss; }).c_str());
  std::printf("    the app's RSS by kind of mapping (of it private, not shared with another process), MB:\n");
  for (const auto& kind : kKinds) {
    auto rss = mb([&](const Memory& m) { return m.kinds.count(kind) ? m.kinds.at(kind).first : 0; });
    auto own = mb([&](const Memory& m) { return m.kinds.count(kind) ? m.kinds.at(kind).second : 0; });
    std::printf("      %-40s %s (private %s)\n", kind.c_str(), rss.c_str(), own.c_str());
  }
}

// Each run measures every program once, in turn, so a peer build's app is
// measured interleaved with this one's on the same machine.
void startup(int count, const std::vector<std::string>& programs, bool evicting) {
  if (evicting) {
    // A first start only to learn which files the app reads.
    Home home;
    DesktopSession session(home.dir.path(), {});
    auto probe = startOnce(programs.front(), home, session.environment(), {.commands = false, .idleMemory = true});
    if (!probe) return;
    appFiles = probe->idle->files;
  }
  std::vector<std::vector<Run>> runs(programs.size());
  for (int index = 0; index < count; ++index) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      auto run = runOnce(programs[i], evicting);
      if (!run) return;
      printRun(programs[i], index, *run);
      std::fflush(stdout);
      runs[i].push_back(std::move(*run));
    }
  }
  for (std::size_t i = 0; i < programs.size(); ++i) report(programs[i], runs[i]);
}

// ---- the web view's round trip ----------------------------------------------

void roundTrip(int calls) {
  TempDir home;
  DesktopSession session(home.path(), {});
  if (!session.error().empty()) {
    std::printf("round trip: the desktop session did not start: %s\n", session.error().c_str());
    return;
  }
  XDisplay display(XDisplay::Options{.width = 1024, .height = 768, .windowManager = false});
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  ombrel_desktop::Shell shell;
  std::vector<double> samples;
  std::vector<ipc::Command> commands = {
      {"ping", {}, ipc::Run::call, [](const ipc::Args&, const macos::Helpers&) { return ipc::Answer::success(); }},
      {"report", {{"samples", ipc::Kind::json}}, ipc::Run::call,
       [&](const ipc::Args& a, const macos::Helpers&) {
         for (const auto& v : a.values["samples"]) samples.push_back(v.get<double>());
         shell.requestExit(0);
         return ipc::Answer::success();
       }},
  };
  ipc::Dispatcher dispatcher(macos::Helpers{}, commands);
  std::string why;
  auto gui = macos::GtkShell::create(shell, dispatcher, macos::Helpers{}, why);
  if (!gui) {
    std::printf("round trip: no shell (%s)\n", why.c_str());
    return;
  }
  macos::WindowSpec spec;
  spec.title = "bench";
  spec.page = "/casting/index.html";
  spec.init_script = "document.addEventListener('DOMContentLoaded', () => {"
                     "  import(new URL('/common/bridge.js', location.href).href).then(async (b) => {"
                     "    for (let i = 0; i < 50; i += 1) await b.invoke('ping', {});"
                     "    const samples = [];"
                     "    for (let i = 0; i < " + std::to_string(calls) + "; i += 1) {"
                     "      const t = performance.now(); await b.invoke('ping', {}); samples.push(performance.now() - t);"
                     "    }"
                     "    const start = performance.now();"
                     "    for (let i = 0; i < " + std::to_string(calls) + "; i += 1) await b.invoke('ping', {});"
                     "    samples.push((performance.now() - start) / " + std::to_string(calls) + ");"
                     "    await b.invoke('report', { samples });"
                     "  });"
                     "});";
  gui->build("bench", spec);
  std::thread guard([&] {
    std::this_thread::sleep_for(60s);
    shell.requestExit(1);
  });
  guard.detach();
  shell.run();
  if (samples.empty()) {
    std::printf("round trip: the page reported nothing\n");
    return;
  }
  // The last sample is the mean of a second run of back-to-back calls: the
  // page's clock has a coarse grain, so single calls read in whole steps.
  double mean = samples.back();
  samples.pop_back();
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("\ncommand round trip through WebKitGTK with the session bus (%zu calls, load average %s): p50 %.3f ms, "
              "p95 %.3f ms, max %.3f ms, mean of back-to-back calls %.3f ms (target p50 <= 2 ms; the page's clock "
              "counts in whole milliseconds)\n",
              samples.size(), loadAverage().c_str(), at(0.5), at(0.95), samples.back(), mean);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool evicting = !args.empty() && args.front() == "--evict";
  if (evicting) args.erase(args.begin());
  int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 3;
  std::vector<std::string> programs = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop"};
  if (args.size() > 1) programs.push_back(args[1]);
  startup(runs, programs, evicting);
  roundTrip(1000);
  // The toolkit stays connected to the display, which has gone.
  std::fflush(stdout);
  std::_Exit(0);
}
