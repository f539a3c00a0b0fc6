// The control-mode client against real ombrel-tmux servers on private sockets,
// and against a scripted stand-in for the reply-matching corner cases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "terminal/multiplexer/control_client.hpp"
#include "terminal/multiplexer/model.hpp"
#include "tests/support/tmux_server.hpp"
#include "terminal/multiplexer/resources.hpp"

using namespace pelk_tmux;
using namespace pelk_tmux::control;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

boost::asio::awaitable<void> store_into(boost::asio::awaitable<LinesResult> work, std::optional<LinesResult>& out) {
  out = co_await std::move(work);
}

boost::asio::awaitable<void> collect(NoticeReceiver rx, std::vector<Notice>& out) {
  while (auto n = co_await rx.recv()) out.push_back(std::move(*n));
}

// A session with a control client and every notice it produced.
struct Attached {
  std::vector<Notice> notices;  // first: outlives the server's final pumping
  mux_test::Server server;
  std::optional<Control> client;
  std::uint32_t session = 0;

  explicit Attached(std::string size = "80") {
    server.must(Cmd("new-session").args({"-d", "-s", "main", "-x", size, "-y", "24"}));
    // The tests replace the pane's program; a first program that ends early
    // (seen on heavily loaded runs) must not end the session and the server.
    server.must(Cmd("set-option").args({"-g", "remain-on-exit", "on"}));
    auto id = server.must(Cmd("display-message").args({"-p", "-t", "main", "#{session_id}"}));
    session = *model::tmux_id(id.at(0), '$');
    auto [tx, rx] = chan::make_channel<Notice>(server.io.get_executor());
    auto c = Control::spawn(server.io.get_executor(), server.tmux, session, tx);
    if (!c.ok()) throw std::runtime_error(c.error().display());
    client.emplace(std::move(c.value()));
    boost::asio::co_spawn(server.io, collect(std::move(rx), notices), boost::asio::detached);
    // Attached once a command comes back through the client.
    auto r = run(Cmd("display-message").args({"-p", "ready"}));
    if (!r.ok()) throw std::runtime_error(r.error().display());
  }

  LinesResult run(const Cmd& cmd) { return mux_test::sync(server.io, client->run(cmd)); }

  template <class Pred>
  const Notice* wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
    const Notice* found = nullptr;
    mux_test::pump(server.io, [&] {
      for (const auto& n : notices) {
        if (pred(n)) {
          found = &n;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  // Replaces the pane's program with `script` run by /bin/sh.
  void respawn(const std::string& script) {
    auto r = run(Cmd("respawn-pane").args({"-k", "-t", "main", script}));
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
};

}  // namespace

TEST(ControlClient, RepliesComeBackInOrder) {
  Attached a;
  constexpr int kCount = 40;
  std::vector<std::optional<LinesResult>> replies(kCount);
  for (int i = 0; i < kCount; ++i) {
    Cmd cmd = Cmd("display-message").args({"-p", "reply " + std::to_string(i)});
    boost::asio::co_spawn(a.server.io, store_into(a.client->run(cmd), replies[i]), boost::asio::detached);
  }
  ASSERT_TRUE(mux_test::pump(a.server.io, [&] {
    for (const auto& r : replies) {
      if (!r) return false;
    }
    return true;
  }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(replies[i]->ok()) << replies[i]->error().display();
    EXPECT_EQ(replies[i]->value(), (Lines{"reply " + std::to_string(i)})) << i;
  }
  // Arguments that need quoting arrive unchanged.
  std::string odd = "quote \" percent % hash # semicolon ; brace { tab \t é \\ end";
  ASSERT_TRUE(a.run(Cmd("set-option").args({"-g", "@probe", odd})).ok());
  auto echoed = a.run(Cmd("show-options").args({"-gv", "@probe"}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().display();
  EXPECT_EQ(echoed.value(), (Lines{odd}));
  // An empty argument is a pair of quotes, not nothing (and not an empty line).
  auto empty = a.run(Cmd("display-message").args({"-p", ""}));
  ASSERT_TRUE(empty.ok()) << empty.error().display();
}

TEST(ControlClient, ErrorsAreFailures) {
  Attached a;
  auto parse = a.run(Cmd("frobnicate").arg("x"));
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind(), TmuxError::Kind::Failed);
  EXPECT_EQ(parse.error().text().rfind("parse error: ", 0), 0u) << parse.error().text();
  auto missing = a.run(Cmd("kill-pane").args({"-t", "%77"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "can't find pane: %77");
  EXPECT_TRUE(missing.error().not_found());
  // The client still answers in order afterwards.
  auto after = a.run(Cmd("display-message").args({"-p", "still here"}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), (Lines{"still here"}));
}

TEST(ControlClient, KilledSessionEndsTheClient) {
  Attached a;
  // tmux holds this client's next command until the shell command ends, which
  // it does not before the session goes away.
  ASSERT_TRUE(a.run(Cmd("run-shell").arg("sleep 3")).ok());
  std::optional<LinesResult> waiting;
  Cmd held = Cmd("display-message").args({"-p", "held"});
  boost::asio::co_spawn(a.server.io, store_into(run_with_fallback(a.client, a.server.tmux, held), waiting),
                        boost::asio::detached);
  mux_test::pump(a.server.io, [] { return false; }, 200ms);
  EXPECT_FALSE(waiting);
  a.server.must(Cmd("kill-session").args({"-t", "main"}));
  const Notice* exited = a.wait_for([&](const Notice& n) { return n.kind == Notice::Kind::Exited; });
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->session, a.session);
  ASSERT_TRUE(mux_test::pump(a.server.io, [&] { return waiting.has_value(); }));
  // The line had reached tmux, so it is not run a second time as a one-shot
  // child (which would have printed "held").
  ASSERT_FALSE(waiting->ok());
  EXPECT_EQ(waiting->error().kind(), TmuxError::Kind::Unavailable);
  EXPECT_EQ(waiting->error().text(), "the tmux control client exited");
  EXPECT_TRUE(waiting->error().delivered());
  EXPECT_TRUE(a.client->is_closed());

  // A command sent after the end is answered at once and was never written...
  auto late = a.run(Cmd("list-sessions"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().display(), "tmux is unavailable: the tmux control client exited");
  EXPECT_FALSE(late.error().delivered());
  // ...so the fallback runs it as a one-shot child.
  a.server.must(Cmd("new-session").args({"-d", "-s", "second"}));
  auto fallback = mux_test::sync(a.server.io,
                                 run_with_fallback(a.client, a.server.tmux, Cmd("list-sessions").args({"-F", "#{session_name}"})));
  ASSERT_TRUE(fallback.ok()) << fallback.error().display();
  EXPECT_EQ(fallback.value(), (Lines{"second"}));
}

TEST(ControlClient, AnswersTerminalQueriesAndFindsNotifications) {
  Attached a;
  a.respawn("printf 'x\\033Ptmux;\\033\\033[c\\033\\\\y'; printf '\\033]777;notify;Tests;All green\\007'; sleep 30");
  const Notice* query = a.wait_for([](const Notice& n) { return n.kind == Notice::Kind::Output && !n.replies.empty(); });
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->replies, "\x1b[?1;2c");
  EXPECT_EQ(query->session, a.session);
  const Notice* note = a.wait_for([](const Notice& n) { return !n.notifications.empty(); });
  ASSERT_NE(note, nullptr);
  ASSERT_EQ(note->notifications.size(), 1u);
  EXPECT_EQ(note->notifications[0], (notifications::Notification{"Tests", "All green"}));

  a.respawn("printf '\\033Ptmux;\\033\\033[5n\\033\\\\'; printf '\\033_Ga=T,i=3;QUJD\\033\\\\'; sleep 30");
  const Notice* status = a.wait_for([](const Notice& n) { return n.replies == "\x1b[0n"; });
  ASSERT_NE(status, nullptr);
  const Notice* graphics = a.wait_for([](const Notice& n) { return !n.graphics.empty(); });
  ASSERT_NE(graphics, nullptr);
  EXPECT_EQ(graphics->graphics[0].data, "a=T,i=3;QUJD");
}

TEST(ControlClient, StructureChangesGiveRefreshNotices) {
  Attached a;
  ASSERT_TRUE(a.run(Cmd("rename-window").args({"-t", "main", "renamed"})).ok());
  EXPECT_NE(a.wait_for([](const Notice& n) { return n.kind == Notice::Kind::Refresh; }), nullptr);
}

TEST(ControlClient, CommandsOnlyClientHandsOnNothing) {
  Attached a;
  std::vector<Notice> heard;
  auto [tx, rx] = chan::make_channel<Notice>(a.server.io.get_executor());
  auto spawned = Control::spawn(a.server.io.get_executor(), a.server.tmux, a.session, tx, Carries::CommandsOnly);
  ASSERT_TRUE(spawned.ok()) << spawned.error().display();
  Control commands = std::move(spawned.value());
  boost::asio::co_spawn(a.server.io, collect(std::move(rx), heard), boost::asio::detached);
  auto run = [&](const Cmd& cmd) { return mux_test::sync(a.server.io, commands.run(cmd)); };

  auto ready = run(Cmd("display-message").args({"-p", "ready"}));
  ASSERT_TRUE(ready.ok()) << ready.error().display();
  EXPECT_EQ(ready.value(), Lines{"ready"});
  auto pane = run(Cmd("display-message").args({"-p", "-t", "main", "#{pane_id}"}));
  ASSERT_TRUE(pane.ok() && pane.value().size() == 1);
  auto off = run(pane_output_off({*model::tmux_id(pane.value().front(), '%')}));
  EXPECT_TRUE(off.ok()) << off.error().display();

  // Output and a change of structure reach the output client; the
  // commands-only client hands on nothing of either.
  a.respawn("printf 'marker-%s\\n' seen; sleep 30");
  ASSERT_NE(a.wait_for([](const Notice& n) { return n.kind == Notice::Kind::Output; }), nullptr);
  ASSERT_TRUE(run(Cmd("rename-window").args({"-t", "main", "renamed"})).ok());
  ASSERT_NE(a.wait_for([](const Notice& n) { return n.kind == Notice::Kind::Refresh; }), nullptr);
  // A reply through it comes after anything it read before.
  ASSERT_TRUE(run(Cmd("display-message").args({"-p", "after"})).ok());
  EXPECT_TRUE(heard.empty());
}

namespace {
// Reads the model through one-shot children, as the service does before its
// first control client runs.
model::Model read_model(mux_test::Server& s) {
  return model::Model::parse(s.must(model::list_sessions()), s.must(model::list_windows()), s.must(model::list_panes()));
}
model::Resources tree(const model::Model& m) {
  model::ResourceInputs in;
  in.session_id = "session_main";
  return model::resources(m, in);
}
}  // namespace

TEST(ModelFromTmux, ThreePaneWindowAndItsChanges) {
  mux_test::Server s;
  s.must(Cmd("new-session").args({"-d", "-s", "main", "-x", "81", "-y", "24"}));
  s.must(Cmd("split-window").args({"-h", "-d", "-t", "%0"}));
  s.must(Cmd("split-window").args({"-h", "-d", "-t", "%1"}));
  s.must(Cmd("resize-pane").args({"-t", "%0", "-x", "40"}));
  s.must(Cmd("resize-pane").args({"-t", "%1", "-x", "19"}));

  auto m = read_model(s);
  ASSERT_EQ(m.sessions.size(), 1u);
  ASSERT_EQ(m.windows.size(), 1u);
  ASSERT_EQ(m.panes.size(), 3u);
  EXPECT_FALSE(m.id_scope.empty());
  EXPECT_EQ(m.sessions[0].name, "main");
  EXPECT_GT(m.sessions[0].start_time, 1600000000u);
  EXPECT_EQ(m.pane(0)->width, 40);
  EXPECT_EQ(m.pane(1)->width, 19);
  EXPECT_EQ(m.pane(2)->width, 20);
  EXPECT_EQ(m.pane(0)->current_command.empty(), false);
  ASSERT_TRUE(m.windows[0].layout);

  auto set = tree(m);
  auto screen = set.list("screen").at(0);
  const std::string& sc = m.id_scope;
  auto root = screen["layout"]["root"];
  EXPECT_EQ(root["split_id"], "split_" + sc + "_" + std::to_string(m.windows[0].id) + "_r");
  EXPECT_EQ(root["direction"], "horizontal");
  EXPECT_DOUBLE_EQ(root["ratio"].get<double>(), 40.0 / 79.0);
  EXPECT_EQ(root["first"]["pane_id"], "pane_" + sc + "_0");
  EXPECT_DOUBLE_EQ(root["second"]["ratio"].get<double>(), 19.0 / 39.0);
  EXPECT_EQ(root["second"]["first"]["pane_id"], "pane_" + sc + "_1");
  EXPECT_EQ(root["second"]["second"]["pane_id"], "pane_" + sc + "_2");
  EXPECT_EQ(screen["layout"]["active_pane_id"], "pane_" + sc + "_0");
  auto panes = set.list("pane");
  ASSERT_EQ(panes.size(), 3u);
  EXPECT_EQ(panes[2]["id"], "pane_" + sc + "_2");

  // A rename changes only the screen: one upsert.
  s.must(Cmd("rename-window").args({"-t", "main", "editor"}));
  auto renamed = tree(read_model(s));
  auto changes = renamed.changes(set);
  ASSERT_EQ(changes.size(), 1u) << json(changes).dump();
  EXPECT_EQ(changes[0]["kind"], "upsert");
  EXPECT_EQ(changes[0]["resource"], "screen");
  EXPECT_EQ(changes[0]["sequence"], 0);
  EXPECT_EQ(changes[0]["value"]["name"], "editor");

  // Closing a pane: upserts first, then its terminal, tab and pane are deleted.
  s.must(Cmd("kill-pane").args({"-t", "%2"}));
  auto closed = tree(read_model(s));
  changes = closed.changes(renamed);
  ASSERT_GE(changes.size(), 4u);
  std::size_t n = changes.size();
  EXPECT_EQ(changes[n - 3], (json{{"kind", "delete"}, {"resource", "terminal"}, {"id", "term_" + sc + "_2"}, {"sequence", n - 3}}));
  EXPECT_EQ(changes[n - 2], (json{{"kind", "delete"}, {"resource", "tab"}, {"id", "tab_" + sc + "_2"}, {"sequence", n - 2}}));
  EXPECT_EQ(changes[n - 1], (json{{"kind", "delete"}, {"resource", "pane"}, {"id", "pane_" + sc + "_2"}, {"sequence", n - 1}}));
  for (std::size_t i = 0; i + 3 < n; ++i) EXPECT_EQ(changes[i]["kind"], "upsert");
  EXPECT_EQ(changes[0]["resource"], "screen");
}

namespace {
// A stand-in for tmux that answers three lines of input with scripted blocks.
std::string write_script(const std::filesystem::path& dir) {
  auto path = dir / "fake-tmux";
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '%%begin 1700000000 12 0\\nx\\n%%end 1700000000 12 0\\n'\n"
                         "read l\n"
                         "printf '%%output %%3 hi\\\\007\\n'\n"
                         "printf '%%begin 1700000000 13 1\\na\\n%%end 1700000000 99 1\\n%%begin nested\\n\\nb\\n%%end 1700000000 13 1\\n'\n"
                         "read l\n"
                         "printf '%%begin 1700000000 14 1\\nbad one\\nbad two\\n%%error 1700000000 14 1\\n'\n"
                         "read l\n"
                         "printf '%%sessions-changed\\n%%ombrel-kitty %%3 1 2 8 16 0 a=d\\n'\n"
                         "exit 0\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}
}  // namespace

TEST(ControlClient, MatchesBlocksByGuard) {
  auto dir = mux_test::make_temp_dir("fake");
  boost::asio::io_context io;
  Tmux t;
  t.executable = write_script(dir);
  auto [tx, rx] = chan::make_channel<Notice>(io.get_executor());
  auto c = Control::spawn(io.get_executor(), t, 5, tx);
  ASSERT_TRUE(c.ok());
  Control client = c.value();
  auto first = mux_test::sync(io, client.run(Cmd("one")));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), (Lines{"a", "%end 1700000000 99 1", "%begin nested", "", "b"}));
  auto second = mux_test::sync(io, client.run(Cmd("two")));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), TmuxError::failed("bad one\nbad two"));
  auto third = mux_test::sync(io, client.run(Cmd("three")));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind(), TmuxError::Kind::Unavailable);

  std::vector<Notice> notices;
  while (auto n = rx.try_recv()) notices.push_back(std::move(*n));
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].kind, Notice::Kind::Output);
  EXPECT_EQ(notices[0].pane, 3u);
  EXPECT_EQ(notices[0].session, 5u);
  ASSERT_EQ(notices[0].notifications.size(), 1u);  // the bell
  EXPECT_EQ(notices[1].kind, Notice::Kind::Refresh);
  EXPECT_EQ(notices[2].kind, Notice::Kind::Placement);
  EXPECT_EQ(notices[2].placement->keys, "a=d");
  EXPECT_EQ(notices[3].kind, Notice::Kind::Exited);
  std::filesystem::remove_all(dir);
}

TEST(ControlClient, MissingExecutable) {
  boost::asio::io_context io;
  Tmux t;
  t.executable = "/nonexistent/tmux";
  auto [tx, rx] = chan::make_channel<Notice>(io.get_executor());
  auto c = Control::spawn(io.get_executor(), t, 0, tx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display().rfind("tmux is unavailable: /nonexistent/tmux: ", 0), 0u);
}
