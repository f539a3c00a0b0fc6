#include <gtest/gtest.h>

#include "terminal/multiplexer/commands.hpp"
#include "tests/support/tmux_server.hpp"

using namespace pelk_tmux::control;
using pelk_tmux::quote::quote_bytes;

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(Cmd("send-keys").arg("-t").arg("%3").arg("-l").arg("two words").line(),
            "send-keys -t \"\\0453\" -l \"two words\"");
  EXPECT_EQ(Cmd("set-option").arg("").line(), "set-option \"\"");
  EXPECT_EQ(Cmd("").line(), "\"\"");
  EXPECT_EQ(Cmd("new").arg("a_b-c.d/e,f:g=h+i@j").line(), "new a_b-c.d/e,f:g=h+i@j");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\n", "\"\\012\""},        {"\"", "\"\\042\""},           {"%", "\"\\045\""},
      {"\\", "\"\\134\""},        {"\xe9", "\"\\351\""},         {"a b", "\"a b\""},
      {"#{x};", "\"\\043\\173x\\175\\073\""}, {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_bytes(c.in), c.out) << c.in;
  // No command line ever holds a raw line feed or a raw quote.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string line = Cmd("send-keys").arg_bytes(all).line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\''), std::string::npos);
}

TEST(CommandLine, TmuxInvocation) {
  Tmux t;
  t.executable = "/opt/ombrel-tmux";
  t.socket = Tmux::SocketName{"ombrel"};
  t.configuration = "/x/terminals/tmux.conf";
  auto spec = t.command();
  EXPECT_EQ(spec.program, "/opt/ombrel-tmux");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"-u", "-L", "ombrel", "-f", "/x/terminals/tmux.conf"}));
  t.socket = Tmux::SocketPath{"/run/s.sock"};
  t.configuration.reset();
  EXPECT_EQ(t.command().args, (std::vector<std::string>{"-u", "-S", "/run/s.sock"}));
}

TEST(CommandLine, LinesAndErrors) {
  EXPECT_EQ(lines("a\nb\r\n\nc\n"), (Lines{"a", "b\r", "", "c"}));
  EXPECT_EQ(lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(lines(""), Lines{});
  EXPECT_EQ(lines("x\xff\n"), (Lines{"x\xEF\xBF\xBD"}));

  EXPECT_EQ(TmuxError::unavailable("x").display(), "tmux is unavailable: x");
  EXPECT_EQ(TmuxError::failed("x").display(), "x");
  EXPECT_TRUE(TmuxError::failed("no server running on /tmp/x").no_server());
  EXPECT_TRUE(TmuxError::unavailable("tmux: No such file or directory").no_server());
  EXPECT_TRUE(TmuxError::failed("error connecting to /s (Connection refused)").no_server());
  EXPECT_FALSE(TmuxError::failed("can't find pane: %9").no_server());
  EXPECT_TRUE(TmuxError::failed("can't find pane: %9").not_found());
  EXPECT_TRUE(TmuxError::failed("no such session").not_found());
  EXPECT_FALSE(TmuxError::failed("No such file or directory").not_found());
  EXPECT_FALSE(TmuxError::unavailable("can't find").not_found());
}

TEST(OneShot, RunsAgainstARealServer) {
  mux_test::Server server;
  // No server yet: listing fails in a way that counts as "no server".
  auto none = server.run(Cmd("list-sessions"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().no_server()) << none.error().text();

  server.must(Cmd("new-session").args({"-d", "-s", "main", "-x", "80", "-y", "24"}));
  auto out = server.run(Cmd("display-message").args({"-p", "-t", "main", "a b\\c #{session_name}"}));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out.value(), (Lines{"a b\\c main"}));

  // tmux's own error text, trimmed.
  auto bad = server.run(Cmd("kill-pane").args({"-t", "%99"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TmuxError::Kind::Failed);
  EXPECT_EQ(bad.error().text(), "can't find pane: %99");
  EXPECT_TRUE(bad.error().not_found());

  // The built-in configuration is in force.
  EXPECT_EQ(server.must(Cmd("show-options").args({"-g", "status"})), (Lines{"status off"}));
  EXPECT_EQ(server.must(Cmd("show-options").args({"-g", "history-limit"})), (Lines{"history-limit 50000"}));
}

TEST(OneShot, MissingExecutableIsUnavailable) {
  boost::asio::io_context io;
  Tmux t;
  t.executable = "/nonexistent/ombrel-tmux";
  auto r = mux_test::sync(io, t.oneshot(Cmd("list-sessions")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TmuxError::Kind::Unavailable);
  EXPECT_EQ(r.error().text().rfind("/nonexistent/ombrel-tmux: ", 0), 0u);
  EXPECT_TRUE(r.error().no_server());
}

TEST(OneShot, SilentFailureNamesTheCommand) {
  boost::asio::io_context io;
  Tmux t;
  t.executable = "/bin/false";
  auto r = mux_test::sync(io, t.oneshot(Cmd("list-panes")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "list-panes failed");
}
