// Terminal previews from a real ombrel-tmux server, and the command that
// opens the system's terminals in a terminal window here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "app/core/terminals/terminal_previews.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::terminal_previews {
namespace {

namespace fs = std::filesystem;
using pelk_tmux::control::Cmd;
using pelk_tmux::control::Tmux;

class TerminalPreviews : public ::testing::Test {
 protected:
  TerminalPreviews() {
    tmux_.executable = fs::path(OMBREL_BIN_DIR) / "ombrel-tmux";
    tmux_.socket = Tmux::SocketPath{scratch_.path() / "tmux.sock"};
    tmux_.environment_removals = {"TMUX", "TMUX_PANE"};
  }
  ~TerminalPreviews() override {
    tmux_.executable = fs::path(OMBREL_BIN_DIR) / "ombrel-tmux";
    (void)run(Cmd("kill-server"));
  }

  pelk_tmux::control::LinesResult run(Cmd cmd) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, tmux_.oneshot(std::move(cmd)), boost::asio::use_future);
    io.run();
    return future.get();
  }
  void ok(Cmd cmd) {
    auto result = run(std::move(cmd));
    ASSERT_TRUE(result.ok()) << result.error().text();
  }

  ombrel::testing::ScratchDir scratch_;
  Tmux tmux_;
};

TEST_F(TerminalPreviews, NoServerIsAnEmptyList) {
  auto result = collect(tmux_);
  ASSERT_TRUE(std::holds_alternative<std::vector<Preview>>(result)) << std::get<std::string>(result);
  EXPECT_TRUE(std::get<std::vector<Preview>>(result).empty());
}

TEST_F(TerminalPreviews, EveryLivePaneWithItsTitlePlaceAndScreen) {
  // The server's configuration comes from the test; the previews read it as it is.
  Tmux starting = tmux_;
  starting.configuration = "/dev/null";
  std::swap(starting, tmux_);
  ok(Cmd("new-session").arg("-d").arg("-s").arg("work").arg("-x").arg("80").arg("-y").arg("24").arg("-c").arg("/tmp")
         .arg("printf 'first\\n\\nthird\\n\\n\\n'; exec sleep 600"));
  std::swap(starting, tmux_);
  ok(Cmd("set-option").arg("-t").arg("work").arg("@ombrel_workspace_name").arg("Main work"));
  ok(Cmd("rename-window").arg("-t").arg("work:0").arg("build"));  // turns automatic renaming off
  ok(Cmd("new-window").arg("-d").arg("-t").arg("work:2").arg("exec sleep 600"));
  ok(Cmd("set-option").arg("-w").arg("-t").arg("work:2").arg("automatic-rename").arg("on"));
  ok(Cmd("new-session").arg("-d").arg("-s").arg("other").arg("exec sleep 600"));
  ok(Cmd("set-option").arg("-p").arg("-t").arg("other:0.0").arg("@ombrel_pane_name").arg("Logs"));
  ok(Cmd("set-option").arg("-p").arg("-t").arg("work:2.0").arg("@ombrel_tab_name").arg("Tab two"));

  std::vector<Preview> previews;
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto result = collect(tmux_);
    if (!std::holds_alternative<std::vector<Preview>>(result)) return false;
    previews = std::get<std::vector<Preview>>(result);
    return previews.size() == 3 && previews[1].text && previews[1].text->find("third") != std::string::npos &&
           previews[1].title == "sleep";
  }, std::chrono::seconds(10))) << [&] {
    auto result = collect(tmux_);
    if (auto* e = std::get_if<std::string>(&result)) return *e;
    std::string all;
    for (const auto& p : std::get<std::vector<Preview>>(result)) all += to_json(p).dump() + "\n";
    return all;
  }();

  // In tmux's listing order: sessions by name. The pane still titled with the
  // host name goes by its command; inner blank lines stay.
  EXPECT_EQ(previews[0].title, "Logs");
  EXPECT_EQ(previews[0].workspace, "other");
  EXPECT_EQ(previews[1].title, "sleep");
  EXPECT_EQ(previews[1].workspace, "Main work");
  EXPECT_EQ(previews[1].window, "0 build");
  EXPECT_EQ(previews[1].cwd, "/tmp");
  EXPECT_EQ(previews[1].text, "first\n\nthird");
  EXPECT_TRUE(previews[1].id.starts_with("term_")) << previews[1].id;
  EXPECT_EQ(previews[2].title, "Tab two");
  EXPECT_EQ(previews[2].window, "Window 2");
  EXPECT_NE(previews[1].id, previews[2].id);

  auto record = to_json(previews[0]);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "workspace", "window", "cwd", "text"}));
}

TEST_F(TerminalPreviews, ABrokenTmuxIsReportedAndASilentOneTimesOut) {
  fs::path fake = scratch_.path() / "fake-tmux";
  std::ofstream(fake) << "#!/bin/sh\necho 'protocol version mismatch' >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  tmux_.executable = fake;
  auto failed = collect(tmux_);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "protocol version mismatch");

  std::ofstream(fake) << "#!/bin/sh\nexec sleep 30\n";
  auto started = std::chrono::steady_clock::now();
  auto late = collect(tmux_, std::chrono::milliseconds(300));
  ASSERT_TRUE(std::holds_alternative<std::string>(late));
  EXPECT_EQ(std::get<std::string>(late), "Tmux did not respond in time.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(TerminalsOnComputer, AttachCommandSurvivesAQuoteInThePathAndReportsAFailedAttach) {
  ombrel::testing::ScratchDir scratch;
  fs::path folder = scratch.path() / "it's here";
  fs::create_directories(folder);
  fs::path fake = folder / "ombrel-tmux";
  Tmux tmux;
  tmux.executable = fake;
  tmux.socket = Tmux::SocketPath{folder / "it's.sock"};
  auto run = [&](const std::string& body) {
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n" << body;
    fs::permissions(fake, fs::perms::owner_all);
    fs::remove(folder / "said");
    fs::remove(folder / "ended");
    std::string command = tmux_sync::attach_command(tmux, folder);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMUX", "/tmp/outer,1,0", 1);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(folder / "args");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The server the previews read, and not an outer tmux the app runs in.
  EXPECT_EQ(run("[ -z \"$TMUX\" ] || exit 9\n"), "-u|-S|" + (folder / "it's.sock").string() + "|attach|");
  EXPECT_FALSE(fs::exists(folder / "ended"));
  run("echo 'no sessions' >&2\nexit 3\n");
  std::ifstream said(folder / "said"), ended(folder / "ended");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(said)), {}), "no sessions\n");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ended)), {}), "3\n");
}

// A terminal program on the search path of the test's own making.
class TerminalWindow : public TerminalPreviews {
 protected:
  TerminalWindow() {
    bin_ = scratch_.path() / "bin";
    fs::create_directories(bin_);
    if (const char* path = std::getenv("PATH")) path_ = path;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~TerminalWindow() override {
    ::setenv("PATH", path_.c_str(), 1);
    // The terminal program leads a process group of its own.
    if (auto pid = readPid(); pid > 0) ::kill(-pid, SIGKILL);
  }
  // x-terminal-emulator -e sh -c COMMAND, as `body` runs it.
  void terminal(const std::string& body) {
    std::ofstream(bin_ / "x-terminal-emulator") << "#!/bin/sh\necho $$ > '" << (scratch_.path() / "terminal.pid").string()
                                                 << "'\n" << body;
    fs::permissions(bin_ / "x-terminal-emulator", fs::perms::owner_all);
  }
  pid_t readPid() {
    std::ifstream in(scratch_.path() / "terminal.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  fs::path bin_;
  std::string path_;
};

TEST_F(TerminalWindow, AttachesToTheServerThePreviewsReadOrSaysWhyNot) {
  // No server at the previews' socket: nothing to attach to.
  terminal("exit 0\n");
  std::string none = tmux_sync::open_on_computer(tmux_);
  EXPECT_TRUE(none.starts_with("No Ombrel terminals are running here (tmux: ")) << none;
  EXPECT_FALSE(fs::exists(scratch_.path() / "terminal.pid")) << "no window was opened";

  ok(Cmd("new-session").arg("-d").arg("-s").arg("work").arg("-x").arg("80").arg("-y").arg("24"));
  // A window with a terminal in it: a client of this server appears.
  // (Its input stays open: at its end script would type the end of input
  // into the attached pane.)
  terminal("shift 3\nexport OMBREL_COMMAND=\"$1\"\n/bin/sleep 60 | /usr/bin/script -q -e -c '/bin/sh -c \"$OMBREL_COMMAND\"' /dev/null\n");
  EXPECT_EQ(tmux_sync::open_on_computer(tmux_), "");
  auto clients = run(Cmd("list-clients").arg("-F").arg("#{client_session}"));
  ASSERT_TRUE(clients.ok()) << clients.error().text();
  EXPECT_EQ(clients.value(), std::vector<std::string>{"work"});
  ::kill(-readPid(), SIGKILL);

  struct Case {
    const char* what;
    std::string body, answer;
  };
  const std::vector<Case> cases = {
      {"the window closes at once", "shift 3\nexec /bin/sh -c \"$1\" < /dev/null\n",
       "The terminal window closed at once: open terminal failed: not a terminal."},
      {"the terminal program fails", "exit 3\n",
       "Could not open a terminal window: x-terminal-emulator ended with status 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal(c.body);
    EXPECT_EQ(tmux_sync::open_on_computer(tmux_), c.answer);
  }
  fs::remove(bin_ / "x-terminal-emulator");
  EXPECT_EQ(tmux_sync::open_on_computer(tmux_),
            "Could not start a terminal window (x-terminal-emulator): No such file or directory");
}

}  // namespace
}  // namespace ombrel_desktop::terminal_previews
