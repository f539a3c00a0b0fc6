#include <gtest/gtest.h>

#include "service/core/options.hpp"

using namespace ombrel::service;

namespace {
Options parse(std::vector<std::string> words) {
  auto result = parseArguments(words);
  EXPECT_EQ(ParseResult::Action::run, result.action);
  return result.options;
}
}  // namespace

TEST(Options, DefaultsWithoutArguments) {
  Options o = parse({});
  EXPECT_EQ(7273, o.port);
  EXPECT_EQ(7274, o.linkPort);
  EXPECT_EQ(7272, o.tmuxSyncPort);
  EXPECT_EQ(7277, o.displayPort);
  EXPECT_EQ(7278, o.displayLinkPort);
  EXPECT_EQ("en-US", o.locale);
  EXPECT_EQ("main", o.terminalSession);
  EXPECT_FALSE(o.tmuxSync.has_value());
  EXPECT_FALSE(o.parentPid.has_value());
  EXPECT_TRUE(o.displayStart.empty());
  EXPECT_EQ("link", o.linkDirectory.filename());
  EXPECT_FALSE(o.linkHost.empty());
}

TEST(Options, NumbersAndMissingValues) {
  struct Case {
    std::vector<std::string> words;
    uint16_t port;
    bool linkOnly;
  };
  const Case cases[] = {
      {{"--port", "70000"}, 7273, false},
      {{"--port", "abc"}, 7273, false},
      {{"--port", "0"}, 0, false},
      {{"--port", "+9000"}, 9000, false},
      {{"--port", "-1"}, 7273, false},
      {{"--port", "--link-only"}, 7273, false},  // the next word is the value, whatever it is
      {{"--port", "9000", "--port", "9001"}, 9001, false},
      {{"--terminal-backend", "anything", "--port", "9000"}, 9000, false},
      {{"--link-only", "--port"}, 7273, true},
  };
  for (const auto& c : cases) {
    Options o = parse(c.words);
    EXPECT_EQ(c.port, o.port) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(c.linkOnly, o.linkOnly);
  }
}

TEST(Options, ValueOptionAtTheEndEndsParsing) {
  Options o = parse({"--display-selftest"});
  EXPECT_EQ(3.0, o.displaySelfTest.value());
  EXPECT_EQ(3.0, parse({"--display-selftest", "x"}).displaySelfTest.value());
  EXPECT_EQ(1.5, parse({"--display-selftest", "1.5"}).displaySelfTest.value());
  EXPECT_FALSE(parse({"--parent-pid"}).parentPid.has_value());
  EXPECT_FALSE(parse({"--parent-pid", "12x"}).parentPid.has_value());
  EXPECT_EQ(42, parse({"--parent-pid", "42"}).parentPid.value());
  EXPECT_EQ(2560, parse({"--display-max-width"}).displayStart["max_width"]);
  EXPECT_EQ(nlohmann::json::array(), parse({"--display-codecs"}).displayStart["codecs"]);
  EXPECT_EQ("", parse({"--tmux-sync-scope", "a", "--tmux-sync-scope"}).tmuxSyncScope);
  // The link directory at the end leaves the default and stops there.
  Options d = parse({"--link-directory"});
  EXPECT_EQ("link", d.linkDirectory.filename());
}

TEST(Options, LaterTerminalSwitchWins) {
  EXPECT_FALSE(*parse({"--tmux-sync", "--no-terminals"}).tmuxSync);
  EXPECT_TRUE(*parse({"--no-terminals", "--tmux-sync"}).tmuxSync);
}

TEST(Options, WindowTestValues) {
  struct Case {
    std::string size;
    int64_t width, height;
  };
  for (const Case& c : {Case{"1920x1080", 1920, 1080}, Case{"1920", 1280, 800}, Case{"1x2x3", 1280, 800},
                        Case{"1xfoox2", 1, 2}}) {
    Options o = parse({"--window-size", c.size});
    EXPECT_EQ(c.width, o.windowTest.width) << c.size;
    EXPECT_EQ(c.height, o.windowTest.height) << c.size;
  }
  EXPECT_EQ((std::vector<std::string>{"h264", "hevc"}), *parse({"--window-codecs", ",h264,,hevc"}).windowTest.codecs);
  EXPECT_EQ(std::vector<std::string>{}, *parse({"--window-codecs"}).windowTest.codecs);
  EXPECT_EQ(2, parse({"--window-count", "x"}).windowTest.count);
  EXPECT_EQ(4.0, *parse({"--window-selftest"}).windowSelfTest);
}

TEST(Options, HelpAndUnknownWords) {
  EXPECT_EQ(ParseResult::Action::help, parseArguments({"--port", "9000", "--help"}).action);
  EXPECT_EQ(ParseResult::Action::help, parseArguments({"-h", "--bogus"}).action);
  auto unknown = parseArguments({"--link-only", "--bogus", "--help"});
  EXPECT_EQ(ParseResult::Action::unknownArgument, unknown.action);
  EXPECT_EQ("--bogus", unknown.unknown);
  EXPECT_EQ(ParseResult::Action::unknownArgument, parseArguments({"--port=9000"}).action);
}

// Every value the parser could not take is named once, with what the option
// keeps instead; good values are named nowhere.
TEST(Options, EachRefusedValueIsNamedWithWhatTheOptionKeeps) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {{"--port", "9000", "--window-size", "1920x1080", "--display-selftest", "2"}, {}},
      {{"--port", "abc"}, {"options: --port \"abc\" is not a port number (0-65535); keeping 7273"}},
      {{"--port", "9000", "--link-port", "70000"},
       {"options: --link-port \"70000\" is not a port number (0-65535); keeping 7274"}},
      {{"--port", "9000", "--port"}, {"options: --port has no value; keeping 9000"}},
      {{"--display-selftest", "x"}, {"options: --display-selftest \"x\" is not a number of seconds; using 3 seconds"}},
      {{"--window-fps"}, {"options: --window-fps has no value; using 60"}},
      {{"--window-size", "1x2x3", "--window-count", "many"},
       {"options: --window-size \"1x2x3\" is not a size WIDTHxHEIGHT; keeping 1280x800",
        "options: --window-count \"many\" is not a whole number; using 2"}},
      {{"--parent-pid", "me"}, {"options: --parent-pid \"me\" is not a process id; no parent process is watched"}},
      {{"--locale"}, {"options: --locale has no value; keeping en-US"}},
  };
  for (const auto& c : cases) {
    auto result = parseArguments(c.words);
    EXPECT_EQ(ParseResult::Action::run, result.action);
    EXPECT_EQ(c.refused, result.refused) << c.words[0];
  }
}
