#include "app/core/terminals/terminal_previews.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "app/core/supervisor/service_files.hpp"
#include "common/paths.hpp"
#include "terminal/multiplexer/ids.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "terminal/multiplexer/model.hpp"

extern char** environ;

namespace ombrel_desktop::terminal_previews {

namespace asio = boost::asio;
using pelk_tmux::control::Cmd;
using pelk_tmux::control::LinesResult;
using pelk_tmux::control::Tmux;

nlohmann::ordered_json to_json(const Preview& p) {
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out;
  out["id"] = p.id;
  out["title"] = p.title;
  out["workspace"] = optional(p.workspace);
  out["window"] = optional(p.window);
  out["cwd"] = p.cwd;
  out["text"] = optional(p.text);
  return out;
}

Tmux invocation() {
  Tmux tmux;
  if (auto binary = ombrel::environment("OMBREL_TMUX_BINARY")) {
    tmux.executable = *binary;
  } else if (auto pelk = ombrel::environment("PELK_TMUX")) {
    tmux.executable = *pelk;
  } else {
    std::filesystem::path own = service::sidecar("ombrel-tmux");
    std::error_code ec;
    tmux.executable = own.is_absolute() && std::filesystem::is_regular_file(own, ec) ? own : std::filesystem::path("tmux");
  }
  if (auto socket = ombrel::environment("OMBREL_TMUX_SOCKET"))
    tmux.socket = Tmux::SocketPath{*socket};
  else
    tmux.socket = Tmux::SocketName{"ombrel"};
  tmux.environment_removals = {"TMUX", "TMUX_PANE"};
  tmux.environment_additions = pelk_tmux::utf8_locale();
  return tmux;
}

namespace {

std::string titleOf(const pelk_tmux::model::PaneRow& pane) {
  if (pane.pane_name) return *pane.pane_name;
  if (pane.tab_name) return *pane.tab_name;
  // tmux titles a pane with the host name until something sets a title.
  if (!pane.title.empty() && pane.title != pane.host) return pane.title;
  return pane.current_command;
}

std::string screenText(const std::vector<std::string>& lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  std::string text;
  for (size_t i = 0; i < end; ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

using Outcome = std::variant<std::vector<Preview>, std::string>;

asio::awaitable<void> gather(Tmux tmux, std::optional<Outcome>& outcome) {
  // The three listings run side by side.
  using namespace asio::experimental::awaitable_operators;
  auto [sessions, windows, panes] = co_await (tmux.oneshot(pelk_tmux::model::list_sessions()) &&
                                               tmux.oneshot(pelk_tmux::model::list_windows()) &&
                                               tmux.oneshot(pelk_tmux::model::list_panes()));
  for (const LinesResult* listing : {&sessions, &windows, &panes}) {
    if (listing->ok()) continue;
    if (listing->error().no_server())
      outcome = std::vector<Preview>{};
    else
      outcome = listing->error().display();
    co_return;
  }
  auto model = pelk_tmux::model::Model::parse(sessions.value(), windows.value(), panes.value());
  std::vector<Preview> previews;
  for (const auto& pane : model.panes) {
    if (pane.dead) continue;
    auto capture = co_await tmux.oneshot(Cmd("capture-pane").arg("-p").arg("-t").arg("%" + std::to_string(pane.id)));
    Preview preview;
    if (capture.ok()) {
      preview.text = screenText(capture.value());
    } else if (capture.error().not_found()) {
      continue;  // it closed after the listing
    }
    preview.id = pelk_tmux::ids::terminal(model.id_scope, pane.id);
    preview.title = titleOf(pane);
    if (const auto* session = model.session(pane.session))
      preview.workspace = session->workspace_name ? *session->workspace_name : session->name;
    if (const auto* window = model.window(pane.window))
      preview.window = window->automatic_rename ? "Window " + std::to_string(window->index)
                                                : std::to_string(window->index) + " " + window->name;
    preview.cwd = pane.current_path;
    previews.push_back(std::move(preview));
  }
  outcome = std::move(previews);
}

}  // namespace

std::variant<std::vector<Preview>, std::string> collect(const Tmux& tmux, std::chrono::milliseconds limit) {
  std::optional<Outcome> outcome;
  {
    asio::io_context io;
    asio::co_spawn(io, gather(tmux, outcome), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome && !io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    // Leaving the scope ends the coroutines and kills tmux children that still run.
  }
  if (!outcome) return std::string("Tmux did not respond in time.");
  return std::move(*outcome);
}

}  // namespace ombrel_desktop::terminal_previews

namespace ombrel_desktop::tmux_sync {

namespace {

namespace fs = std::filesystem;
using pelk_tmux::control::Cmd;
using pelk_tmux::control::LinesResult;
using pelk_tmux::control::Tmux;

namespace asio = boost::asio;
constexpr auto kAttachLimit = std::chrono::seconds(10);

std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

LinesResult runOnce(const Tmux& tmux, Cmd cmd) {
  asio::io_context io;
  auto future = asio::co_spawn(io, tmux.oneshot(std::move(cmd)), asio::use_future);
  io.run();
  return future.get();
}

// The pids of the clients attached to the server, or the error that says why
// it cannot be asked.
std::variant<std::set<std::string>, pelk_tmux::control::TmuxError> clientsOf(const Tmux& tmux) {
  auto listed = runOnce(tmux, Cmd("list-clients").arg("-F").arg("#{client_pid}"));
  if (!listed.ok()) return listed.error();
  return std::set<std::string>(listed.value().begin(), listed.value().end());
}

std::string readTrimmed(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A private folder for what the window's shell reports back.
std::optional<fs::path> reportFolder() {
  fs::path base = ombrel::perUserTemporaryDirectory().value_or(fs::temp_directory_path());
  std::string pattern = (base / "ombrel-attach-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

// Waits for the terminal program in the background once the window is up.
void reapLater(pid_t pid) {
  std::thread([pid] {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string attach_command(const Tmux& tmux, const fs::path& report) {
  auto spec = tmux.command();
  std::string command = "unset TMUX TMUX_PANE; " + shellQuoted(spec.program);
  for (const auto& arg : spec.args) command += " " + shellQuoted(arg);
  return command + " attach 2>" + shellQuoted((report / "said").string()) + " || echo $? >" +
         shellQuoted((report / "ended").string());
}

std::string open_on_computer(const Tmux& tmux) {
  // The window attaches to the server whose panes the Terminals page shows;
  // without one there is nothing to open.
  auto before = clientsOf(tmux);
  if (auto* error = std::get_if<pelk_tmux::control::TmuxError>(&before)) {
    if (error->no_server()) return "No Ombrel terminals are running here (tmux: " + error->text() + ").";
    return error->display();
  }
  auto report = reportFolder();
  if (!report) return std::string("Could not make a folder for the terminal window: ") + std::strerror(errno);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{*report};

  std::string command = attach_command(tmux, *report);
  const char* argv[] = {"x-terminal-emulator", "-e", "sh", "-c", command.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::string("Could not start a terminal window (x-terminal-emulator): ") + std::strerror(rc);

  // Opened once a new client is attached to the server; the window's shell
  // says when the attach failed, and a terminal program that fails says so
  // by its status (one that hands the window to a server of its own ends at
  // once, and well).
  bool running = true;
  auto attachEnded = [&report]() -> std::optional<std::string> {
    if (!fs::exists(*report / "ended")) return std::nullopt;
    std::string said = readTrimmed(*report / "said");
    if (said.empty()) said = "tmux attach ended with status " + readTrimmed(*report / "ended");
    return "The terminal window closed at once: " + said + ".";
  };
  for (auto deadline = std::chrono::steady_clock::now() + kAttachLimit;;) {
    if (auto ended = attachEnded()) {
      if (running) reapLater(pid);
      return *ended;
    }
    if (running) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        running = false;
        if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          if (auto ended = attachEnded()) return *ended;
          return WIFEXITED(status) ? "Could not open a terminal window: x-terminal-emulator ended with status " +
                                         std::to_string(WEXITSTATUS(status)) + "."
                                   : std::string("Could not open a terminal window: x-terminal-emulator ended by a signal.");
        }
      }
    }
    auto now = clientsOf(tmux);
    if (auto* clients = std::get_if<std::set<std::string>>(&now)) {
      const auto& old = std::get<std::set<std::string>>(before);
      if (std::any_of(clients->begin(), clients->end(), [&old](const std::string& c) { return !old.count(c); })) {
        if (running) reapLater(pid);
        return {};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (running) reapLater(pid);
      return "The terminal window did not attach to the Ombrel terminals within " +
             std::to_string(kAttachLimit.count()) + " s.";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ombrel_desktop::tmux_sync
