#include <gtest/gtest.h>

#include "terminal/multiplexer/control_client.hpp"
#include "terminal/multiplexer/pane_scanners.hpp"

using namespace pelk_tmux;

namespace {
// tmux's control-mode escaping of pane output: bytes below 0x20 and the backslash as octal.
std::string escaped(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
}  // namespace

TEST(KittyScanner, FindsCommandsAcrossCalls) {
  kitty::Parser p;
  auto out = p.feed(escaped("hi\x1b_Ga=T,i=1;AAAA\x1b\\ there"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "a=T,i=1;AAAA");
  EXPECT_TRUE(p.idle());
  // Split over two notices.
  EXPECT_TRUE(p.feed(escaped("\x1b_Ga=p,i=2")).empty());
  EXPECT_FALSE(p.idle());
  out = p.feed(escaped(";\x1b\\"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "a=p,i=2;");
  // Other APCs, CAN and ESC-other abandon the command.
  EXPECT_TRUE(p.feed(escaped("\x1b_Xnot\x1b\\")).empty());
  EXPECT_TRUE(p.feed(escaped("\x1b_Ga=T\x18;x\x1b\\")).empty());
  EXPECT_TRUE(p.feed(escaped("\x1b_Ga=T\x1bx\x1b\\")).empty());
  // ESC _ inside a body restarts the APC.
  out = p.feed(escaped("\x1b_Gold\x1b_Gnew\x1b\\"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "new");
}

TEST(KittyScanner, BodyLimit) {
  kitty::Parser p;
  std::string body(kitty::kMaxPacket, 'A');
  auto out = p.feed(escaped("\x1b_G" + body + "\x1b\\"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), kitty::kMaxPacket);
  EXPECT_TRUE(p.feed(escaped("\x1b_G" + body + "B\x1b\\")).empty());
  EXPECT_TRUE(p.idle());
  // The next command after an overflow is found again.
  EXPECT_EQ(p.feed(escaped("\x1b_Gok\x1b\\")).size(), 1u);
}

TEST(NotificationScanner, Cases) {
  using N = notifications::Notification;
  const N bell{"Terminal notification", "The terminal rang the bell."};
  struct Case {
    const char* name;
    std::string raw;
    std::vector<N> want;
  } cases[] = {
      {"plain bell", "ding\x07", {bell}},
      {"bell ends OSC", "\x1b]0;title\x07", {}},
      {"OSC 9 BEL", "\x1b]9;Build done\x07", {{"Terminal notification", "Build done"}}},
      {"OSC 9 ST", "\x1b]9;Build done\x1b\\", {{"Terminal notification", "Build done"}}},
      {"OSC 9 progress", "\x1b]9;4;1;50\x07", {}},
      {"OSC 777", "\x1b]777;notify;Tests;All green\x07", {{"Tests", "All green"}}},
      {"OSC 777 no body", "\x1b]777;notify;Only title\x07", {{"Only title", ""}}},
      {"OSC 777 empty title", "\x1b]777;notify;;Only body\x07", {{"Terminal notification", "Only body"}}},
      {"OSC 777 empty", "\x1b]777;notify;;\x07", {}},
      {"OSC 0 title", "\x1b]0;vim\x1b\\", {}},
      {"ESC other abandons", "\x1b]9;lost\x1bXmore\x07" "after", {}},
      {"DCS skipped with bell", "\x1bPq\x07\x1b\\\x07", {bell}},
      {"two in a row", "\x07\x1b]9;a\x07", {bell, {"Terminal notification", "a"}}},
      {"cleaned", "\x1b]777;notify;  T\x01i\xc2\x85tle ;body\x7f\n\x07", {{"Title", "body"}}},
  };
  for (const auto& c : cases) {
    notifications::Parser p;
    EXPECT_EQ(p.feed(escaped(c.raw)), c.want) << c.name;
  }
}

TEST(NotificationScanner, LimitsAndSplits) {
  notifications::Parser p;
  EXPECT_TRUE(p.feed(escaped("\x1b]777;notify;Te")).empty());
  auto out = p.feed(escaped("sts;All green\x07"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].title, "Tests");

  std::string big = "9;" + std::string(4095, 'x');  // 4097 bytes of payload
  EXPECT_TRUE(p.feed(escaped("\x1b]" + big + "\x07")).empty());
  EXPECT_TRUE(p.idle());
  std::string fits = "9;" + std::string(4094, 'x');  // exactly 4096
  EXPECT_EQ(p.feed(escaped("\x1b]" + fits + "\x07")).size(), 1u);

  std::string title(2500, 'a');
  auto n = notifications::decode("777;notify;" + title + ";b");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, std::string(2000, 'a'));
  EXPECT_EQ(notifications::clean("  a\x01" "b\xc2\x9f" "c\n  "), "abc");
  EXPECT_EQ(notifications::clean(std::string(10, '\x01') + std::string(2000, 'z') + "tail"), std::string(2000, 'z'));
}

TEST(PlacementLine, Reads) {
  auto p = control::kitty_placement("%ombrel-kitty %5 10 3 9 18 1 a=T,i=7,p=2");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (control::Placement{5, 10, 3, 9, 18, true, "a=T,i=7,p=2"}));
  EXPECT_FALSE(control::kitty_placement("%ombrel-kitty 5 10 3 9 18 1 a=d"));
  EXPECT_FALSE(control::kitty_placement("%ombrel-kitty %5 70000 3 9 18 0 a=d"));
  EXPECT_FALSE(control::kitty_placement("%ombrel-kitty %5 1 3 9 18 2 a=d"));
  EXPECT_FALSE(control::kitty_placement("%ombrel-kitty %5 1 3 9 18"));
  EXPECT_FALSE(control::kitty_placement("%ombrel-kittyx %5 1 3 9 18 0 a=d"));
}

TEST(PaneOutputLine, Reads) {
  auto o = control::pane_output("%output %7 ab\\015\\012");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->first, 7u);
  EXPECT_EQ(o->second, "ab\\015\\012");
  o = control::pane_output("%extended-output %7 123 : hi");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->second, "hi");
  EXPECT_FALSE(control::pane_output("%extended-output %7 123 hi"));
  EXPECT_FALSE(control::pane_output("%output %x hi"));
  EXPECT_FALSE(control::pane_output("%output %+ hi"));
  EXPECT_TRUE(control::pane_output("%output %+4 hi"));
  EXPECT_FALSE(control::pane_output("%output %4294967296 hi"));
  EXPECT_FALSE(control::pane_output("%begin 1 2 1"));

  EXPECT_TRUE(control::notice("%sessions-changed"));
  EXPECT_TRUE(control::notice("%window-renamed @1 x"));
  EXPECT_FALSE(control::notice("%exit"));
  EXPECT_FALSE(control::notice("%exit detached"));
  EXPECT_FALSE(control::notice("%window-renamedx @1"));
}

TEST(Passthrough, AnswersQueries) {
  using control::Passthrough;
  Passthrough s;
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[c\x1b\\")), "\x1b[?1;2c");
  EXPECT_TRUE(s.ground());
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[0c\x1b\\")), "\x1b[?1;2c");
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[5n\x1b\\")), "\x1b[0n");
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1b[c")), "");
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[6n\x1b\\")), "");
  // Two queries in one line, in order.
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[5n\x1b\\x\x1bPtmux;\x1b\x1b[c\x1b\\")),
            "\x1b[0n\x1b[?1;2c");
  // Split over two lines of the same pane: found once.
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b")), "");
  EXPECT_FALSE(s.ground());
  EXPECT_EQ(Passthrough::replies(s, escaped("[c\x1b\\")), "\x1b[?1;2c");
  EXPECT_TRUE(s.ground());
  // CAN cancels.
  EXPECT_EQ(Passthrough::replies(s, escaped("\x1bPtmux;\x1b\x1b[\x18" "c\x1b\\")), "");
}
