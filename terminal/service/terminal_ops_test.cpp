// Attached terminals, input, reading and waits through the real terminal
// service socket against a real ombrel-tmux.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "terminal/service/line_client.hpp"
#include "terminal/service/sample_filter_modules.hpp"
#include "terminal/multiplexer/kitty_image.hpp"
#include "tests/support/tmux_server.hpp"
#include "terminal/service/render_views.hpp"
#include "terminal/service/server_protocol.hpp"
#include "tests/support/terminal_service.hpp"
#include "terminal/service/terminal_ops.hpp"
#include "terminal/multiplexer/utf8.hpp"
#include "tests/support/eventually.hpp"

using namespace pelk_tmux;
using nlohmann::json;
namespace fs = std::filesystem;
using control::Cmd;
using namespace std::chrono_literals;

namespace {

using Line = mux_test::LineClient;

// Adds helpers that name panes to the shared fixture. A command given to the constructor runs in
// the first pane, %0.
struct Service : mux_test::Service {
  using mux_test::Service::Service;
  // The terminal id of tmux pane %n.
  std::string terminal(Line& c, std::uint32_t pane) {
    // Ids of one server differ only in the number after the last underscore, so the first id
    // serves as a pattern: its prefix plus 3 names pane %3. The pane itself is not looked up.
    std::string first = c.request({{"operation", "session.snapshot"}})["result"]["terminals"][0]["id"];
    return first.substr(0, first.rfind('_') + 1) + std::to_string(pane);
  }
  std::uint32_t new_window(const std::string& command) {
    // -d keeps the current window selected, and -P with -F prints the new pane's id, such as %3;
    // the sign is cut off before the number is read.
    auto out = tmux.must(Cmd("new-window").args({"-d", "-P", "-F", "#{pane_id}", "-t", "main", command}));
    return static_cast<std::uint32_t>(std::stoul(out.at(0).substr(1)));
  }
};

// Reads the core's views on its own thread.
template <class F>
auto on_service(Service& s, F f) {
  std::promise<decltype(f(server::views(*s.facade->core())))> p;
  auto fut = p.get_future();
  // The views are read on the service's thread, so f is posted there and its result comes back
  // through the promise. Capturing by reference holds because get() blocks here until f has run;
  // for the same reason a call from the service's own thread would deadlock.
  boost::asio::post(s.io, [&] { p.set_value(f(server::views(*s.facade->core()))); });
  return fut.get();
}

// Records a failed reply with its full text and lets the test go on; a reply without a result
// gives null.
json ok(const json& r) {
  EXPECT_EQ(r["ok"], true) << r.dump();
  return r.value("result", json());
}

// A row's text is split into runs by style; joining them lets a search cross a change of style.
std::string row_text(const json& row) {
  std::string s;
  for (const auto& run : row["runs"]) s += run["text"].get<std::string>();
  return s;
}

// For a patch this sees only the rows it carries, not the whole screen.
bool any_row_has(const json& item, const std::string& text) {
  for (const auto& row : item["render"]["rows"]) {
    if (row_text(row).find(text) != std::string::npos) return true;
  }
  return false;
}

// Gives each call a new idempotency key from a counter shared by the tests of this process, so the
// same input sent twice counts as two requests, not as a retry.
json mutation(Line& c, const std::string& op, json params) {
  static int key = 0;
  return c.request({{"operation", op}, {"idempotency_key", "k" + std::to_string(++key)}, {"params", params}});
}

}  // namespace

// Follows one pane's stream through its life: attach, a second viewer on the same renderer, output
// as patches, one viewer leaving, and the end when the pane is killed.
TEST(AttachedTerminal, SnapshotPatchesSharedLoopAndClose) {
  Service s;
  Line a(s.socket), b(s.socket);
  std::string term = s.terminal(a, 0);

  // Sent without waiting for its answer, so that recv shows the very first message that follows.
  a.send({{"id", "att"}, {"operation", "terminal.attach"}, {"params", {{"stream_id", "v"}, {"terminal", term}}}});
  auto resp = a.recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["type"], "response");  // the response comes before the first item
  auto result = ok(*resp);
  EXPECT_EQ(result["stream_id"], "v");
  std::string lease = result["attachment_lease"];
  // "lease_" has 6 characters, and 16 random bytes in hexadecimal give 32.
  EXPECT_EQ(lease.size(), 6u + 32u);
  EXPECT_EQ(lease.rfind("lease_", 0), 0u);
  auto snap = a.until([](const json& m) { return m["type"] == "stream_item"; });
  EXPECT_EQ(snap["item"]["kind"], "snapshot");
  EXPECT_EQ(snap["item"]["terminal_id"], term);
  // The attach named no size, so the pane keeps its 80 by 24.
  EXPECT_EQ(snap["item"]["render"]["size"], (json{{"cols", 80}, {"rows", 24}}));

  // Same stream id again, and bad sizes, are refused.
  EXPECT_EQ(a.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "v"}, {"terminal", term}}}})
                ["error"]["message"],
            "that stream_id is already open");
  // Both values are present, but 0 lies outside the range.
  EXPECT_EQ(a.request({{"operation", "terminal.attach"},
                       {"params", {{"stream_id", "w"}, {"terminal", term}, {"cols", 0}, {"rows", 5}}}})
                ["error"]["message"],
            "cols and rows go together, each 1-1000");

  // A second viewer joins the same loop and starts with its own snapshot.
  ok(b.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "v"}, {"terminal", term}}}}));
  auto snapB = b.until([](const json& m) { return m["type"] == "stream_item"; });
  EXPECT_EQ(snapB["item"]["kind"], "snapshot");

  // The doubled backslashes leave \033 for the shell's printf, so the typed line holds no real
  // escape byte. The newline at the end runs it.
  ok(mutation(a, "terminal.input.write", {{"terminal", term}, {"text", "echo hi; printf '\\033[31mred\\033[0m\\n'\n"}}));
  // Patches carry the rows that changed since the one before: the screen is
  // what they add up to once the red output shows (the output may come in
  // pieces, and the typed command's echo, which holds the word too, may come
  // in a patch of its own before it).
  auto patchFor = [](Line& c, std::map<int, json>& screen) {
    // Merges each patch into screen by row number, a later row replacing an earlier one, and stops
    // once a run is exactly "red". In the echoed command the word is only part of a longer run, so
    // the echo does not end the wait.
    return c.until([&screen](const json& m) {
      if (m["type"] != "stream_item" || m["item"]["kind"] != "patch") return false;
      for (const auto& row : m["item"]["render"]["rows"]) screen[row["row"].get<int>()] = row;
      for (const auto& [index, row] : screen)
        for (const auto& run : row["runs"])
          if (run["text"] == "red") return true;
      return false;
    });
  };
  // One map per viewer, since the two streams need not cut the output into the same patches.
  std::map<int, json> screenA, screenB;
  auto pa = patchFor(a, screenA);
  auto pb = patchFor(b, screenB);
  bool sawHi = false, sawRed = false;
  for (const auto& [index, row] : screenA) {
    // Position 0 means the row starts with hi. The output does; the echoed command has other text
    // before it.
    if (row_text(row).rfind("hi", 0) == 0) sawHi = true;
    for (const auto& run : row["runs"]) {
      if (run["text"] == "red") {
        sawRed = true;
        EXPECT_EQ(run["fg"], "#cc6666");
      }
    }
  }
  EXPECT_TRUE(sawHi) << json(screenA).dump();
  EXPECT_TRUE(sawRed) << json(screenA).dump();
  EXPECT_EQ(pb["item"]["terminal_id"], term);
  // Two viewers but one entry, because a renderer belongs to the pane and not to the viewer.
  EXPECT_EQ(on_service(s, [](server::RenderViews& v) { return v.renderers.size(); }), 1u);  // one shared loop

  // Detaching one viewer leaves the other's stream running.
  ok(b.request({{"operation", "stream.cancel"}, {"params", {{"stream_id", "v"}}}}));
  EXPECT_EQ(b.until([](const json& m) { return m["type"] == "stream_end"; })["reason"], "canceled");
  ok(mutation(a, "terminal.input.write", {{"terminal", term}, {"text", "echo again\n"}}));
  // The typed echo and the output both satisfy this; it only has to show that the stream still
  // runs.
  a.until([](const json& m) { return m["type"] == "stream_item" && any_row_has(m["item"], "again"); });

  // Killing the pane ends the stream; the renderer goes with it.
  s.tmux.must(Cmd("new-window").args({"-d", "-t", "main"}));  // keeps the server alive
  s.tmux.must(Cmd("kill-pane").args({"-t", "%0"}));
  auto end = a.until([](const json& m) { return m["type"] == "stream_end"; });
  EXPECT_EQ(end["stream_id"], "v");
  // A killed pane has its own reason, so a client can tell it from a stream it canceled itself.
  EXPECT_EQ(end["reason"], "terminal_closed");
  EXPECT_EQ(on_service(s, [](server::RenderViews& v) { return v.renderers.size(); }), 0u);
  // The id stays taken until it is canceled.
  ok(a.request({{"operation", "stream.cancel"}, {"params", {{"stream_id", "v"}}}}));
  EXPECT_EQ(a.until([](const json& m) { return m["type"] == "stream_end"; })["reason"], "canceled");
}

// Shows one picture by each of two ways of the kitty protocol, through placeholder characters in
// the text (id 7) and at the cursor (id 8), and expects both in one image layer.
TEST(AttachedTerminal, KittyImageGivesImageLayer) {
  Service s;
  fs::path dir = s.tmux.dir();
  std::string pixels(40 * 20 * 3, '\x33');
  std::string png = kitty::encode_base64(*kitty::encode_png(pixels, 40, 20, 3));
  // Rounded down to a multiple of 4, so the first chunks hold whole base64 groups, as the protocol
  // requires: 100 characters would give 33, then 32, and the last chunk would take the other 36.
  std::size_t third = png.size() / 3 / 4 * 4;
  std::string out;
  auto apc = [&](const std::string& body) { out += "\033_G" + body + "\033\\"; };
  // a=T sends and displays, U=1 makes the placement a virtual one for placeholders, c and r give
  // its 4 by 2 cells, f=100 says PNG, q=2 silences replies, and m=1 announces more chunks until
  // m=0.
  apc("a=T,U=1,c=4,r=2,f=100,i=7,q=2,m=1;" + png.substr(0, third));
  apc("m=1;" + png.substr(third, third));
  apc("m=0;" + png.substr(2 * third));
  // Row 3 and column 6, counted from 1, are row 2 and column 5 in the span checked below. The
  // foreground colour of a placeholder cell carries the image id, here 7.
  out += "\033[3;6H\033[38;5;7m";
  for (int col = 0; col < 4; ++col) {
    text::append_utf8(out, kitty::placeholder_char);
    // The first diacritic gives the image row and the second the image column, so the four cells
    // show columns 0 to 3 of row 1, the lower half of the picture.
    text::append_utf8(out, kitty::diacritic(1));
    text::append_utf8(out, kitty::diacritic(static_cast<std::uint16_t>(col)));
  }
  // Ends the colour that carried the id, then moves to row 10, column 20, which is row 9, column
  // 19 counted from 0.
  out += "\033[39m\033[10;20H";
  apc("a=T,f=100,i=8,q=2;" + png);
  out += "\033[20;1Hdone";
  std::ofstream(dir / "out.bin", std::ios::binary) << out;
  // The script holds the output back until the go file exists, so it comes after the viewer has
  // attached. The sleep keeps the pane open for the checks.
  std::ofstream(dir / "pane.sh") << "while [ ! -f " << (dir / "go").string() << " ]; do sleep 0.05; done\n"
                                 << "cat " << (dir / "out.bin").string() << "\nexec sleep 60\n";
  std::uint32_t pane = s.new_window("sh " + (dir / "pane.sh").string());
  Line c(s.socket);
  std::string term = s.terminal(c, pane);
  ok(c.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "img"}, {"terminal", term}}}}));
  c.until([](const json& m) { return m["type"] == "stream_item"; });
  std::ofstream(dir / "go") << "";
  // The pictures may show up in separate items, so the wait is for one that holds both spans.
  auto item = c.until([](const json& m) {
    return m["type"] == "stream_item" && m["item"]["render"].contains("image_layer") &&
           m["item"]["render"]["image_layer"]["spans"].size() == 2;
  });
  const auto& layer = item["item"]["render"]["image_layer"];
  ASSERT_EQ(layer["images"].size(), 2u);
  EXPECT_EQ(layer["images"][0]["id"], 7);
  // The three chunks come back joined as the same PNG that was sent.
  EXPECT_EQ(layer["images"][0]["png_base64"], png);
  EXPECT_EQ(layer["images"][1]["id"], 8);
  // The four neighbouring placeholder cells fold into one span. The cursor picture checked next is
  // 40 / 16 = 2.5 cells wide, rounded up to 3, and its 20 pixels fit into one row of 32.
  EXPECT_EQ(layer["spans"][0].dump(), R"({"col":5,"count":4,"image":7,"image_col":0,"image_row":1,"row":2})");
  // Image 8 was placed at the cursor through the "%ombrel-kitty" line: 40 x 20 pixels in 16 x 32 cells.
  EXPECT_EQ(layer["spans"][1].dump(), R"({"col":19,"count":3,"image":8,"image_col":0,"image_row":0,"row":9})");
  // The placeholders became blanks in the rows.
  for (const auto& row : item["item"]["render"]["rows"]) {
    EXPECT_EQ(row_text(row).find("\xf4\x8e\xbb\xae"), std::string::npos);
  }
}

// Runs cat -v, which prints control bytes as visible text, so what the service sent can be read
// back from the screen.
TEST(AttachedTerminal, InputKeysMouseAndReading) {
  Service s("exec cat -v");
  Line c(s.socket);
  std::string term = s.terminal(c, 0);

  // Keys: ctrl+alt+delete reaches the program as C-M-DC (CSI 3;7~).
  ok(mutation(c, "terminal.input.keys", {{"terminal", term}, {"keys", {"ctrl+alt+delete", 5, "enter"}}}));
  // The pattern matches the literal text ^[[3;7~, where ^[ is how an escape byte is shown. The 5
  // in the list of keys is no string and was skipped without an error.
  auto shown = c.request({{"operation", "terminal.wait"},
                          {"params", {{"terminal", term}, {"pattern", R"(\^\[\[3;7~)"}, {"timeout_ms", 5000}}}});
  EXPECT_EQ(ok(shown)["matched"], true) << shown.dump();

  // An Enter right after a write of two characters waits until 150 ms after it; the next one does not.
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", "ls"}}));
  auto t0 = std::chrono::steady_clock::now();
  ok(mutation(c, "terminal.input.keys", {{"terminal", term}, {"keys", {"return"}}}));
  // The bound is 100 ms and not 150, because the time between the write and t0 already counts
  // towards the pause.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  t0 = std::chrono::steady_clock::now();
  ok(mutation(c, "terminal.input.keys", {{"terminal", term}, {"keys", {"enter"}}}));
  // The press before used up the stamp of the write, so nothing is left to wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

  // One unknown name refuses the list, so the "a" before it is not pressed. The name comes back as
  // a JSON string, hence the escaped quote.
  auto bad = mutation(c, "terminal.input.keys", {{"terminal", term}, {"keys", {"a", "hyper+q\""}}});
  EXPECT_EQ(bad["error"]["message"], "unknown key \"hyper+q\\\"\"");
  // Numbers are dropped from the list, which leaves it empty.
  EXPECT_EQ(mutation(c, "terminal.input.keys", {{"terminal", term}, {"keys", {1, 2}}})["error"]["message"],
            "keys is a non-empty list");
  EXPECT_EQ(mutation(c, "terminal.input.write", {{"terminal", term}})["error"]["message"], "give text or bytes_base64");
  // Two characters without their padding are not a complete base64 group.
  EXPECT_EQ(mutation(c, "terminal.input.write", {{"terminal", term}, {"bytes_base64", "YQ"}})["error"]["message"],
            "bytes_base64 is not base64");
  EXPECT_EQ(mutation(c, "terminal.input.mouse", {{"terminal", term}, {"kind", "click"}})["error"]["message"],
            "kind is down, up, move or wheel");
  // No mouse mode and no delta: nothing is sent, still a success.
  EXPECT_EQ(ok(mutation(c, "terminal.input.mouse", {{"terminal", term}, {"kind", "down"}, {"button", "left"}}))["value"],
            json::object());

  // Bytes in base64 and text; a line of 2,500 bytes arrives whole.
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"bytes_base64", "eHl6Cg=="}}));
  // With the six characters after it the write has 2,506 bytes and goes as chunks of 1024, 1024
  // and 458. A lost chunk would shorten the run of q's that is searched for below.
  std::string longLine(2500, 'q');
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", longLine + "\ndone\n"}}));
  // (?m) lets ^ and $ match at each line; without it they would mean the start and end of the
  // whole screen text.
  auto both = c.request({{"operation", "terminal.wait"},
                         {"params", {{"terminal", term}, {"pattern", "(?m)^done$"}, {"timeout_ms", 5000}}}});
  EXPECT_EQ(ok(both)["matched"], true) << both.dump();
  auto copy = c.request({{"operation", "terminal.copy"}, {"params", {{"terminal", term}, {"mode", "scrollback"}}}});
  auto copied = ok(copy);
  EXPECT_EQ(copied["mode"], "scrollback");
  std::string text = copied["text"];
  EXPECT_NE(text.find("xyz"), std::string::npos);
  EXPECT_NE(text.find(longLine), std::string::npos);  // -J joins the wrapped rows
  EXPECT_EQ(text.find_last_not_of("\n"), text.size() - 1);  // no trailing blank lines

  auto screen = ok(c.request({{"operation", "terminal.screen.read"}, {"params", {{"terminal", term}}}}));
  EXPECT_EQ(screen["cols"], 80);
  EXPECT_EQ(screen["rows"], 24);
  EXPECT_TRUE(screen["revision"].is_null());
  EXPECT_TRUE(screen["osc_progress"].is_null());
  EXPECT_NE(screen["text"].get<std::string>().find("qqqq"), std::string::npos);

  // A selection is a known mode that is not offered and has its own code, while an unknown mode is
  // plain invalid input.
  EXPECT_EQ(c.request({{"operation", "terminal.copy"}, {"params", {{"terminal", term}, {"mode", "selection"}}}})
                ["error"]["code"],
            "operation.unsupported");
  EXPECT_EQ(c.request({{"operation", "terminal.copy"}, {"params", {{"terminal", term}, {"mode", "all"}}}})
                ["error"]["message"],
            "mode \"all\" is not screen or scrollback");
  // A mode that is not a string counts as missing, so the default applies.
  EXPECT_EQ(ok(c.request({{"operation", "terminal.copy"}, {"params", {{"terminal", term}, {"mode", 3}}}}))["mode"],
            "screen");

  // cat was started with exec, so the pane's first process is also the one in the foreground and
  // both names agree.
  auto proc = ok(c.request({{"operation", "terminal.process.get"}, {"params", {{"terminal", term}}}}));
  EXPECT_GT(proc["pid"].get<int>(), 0);
  EXPECT_EQ(proc["argv"], (json{"cat", "-v"}));
  EXPECT_EQ(proc["executable"], "cat");
  EXPECT_EQ(proc["foreground_executable"], "cat");
  EXPECT_EQ(proc["children"], json::array());
  EXPECT_EQ(proc["cwd"], proc["foreground_cwd"]);

  ok(mutation(c, "terminal.history.clear", {{"terminal", term}}));
  auto after = ok(c.request({{"operation", "terminal.copy"}, {"params", {{"terminal", term}, {"mode", "scrollback"}}}}));
  // Clearing drops the rows above the screen but not the screen itself, so the text is compared by
  // length instead of being expected empty.
  EXPECT_LT(after["text"].get<std::string>().size(), text.size());

  // Closing a terminal (not the server's last one) drops it from the model at once.
  std::string other = s.terminal(c, s.new_window("sleep 60"));
  ok(mutation(c, "terminal.close", {{"terminal", other}}));
  // There is no pause before this request: the id must be unknown as soon as the close has
  // answered.
  EXPECT_EQ(c.request({{"operation", "terminal.screen.read"}, {"params", {{"terminal", other}}}})["error"]["code"],
            "selector.not_found");
}

TEST(AttachedTerminal, ClosingTheServersLastTerminalSucceeds) {
  Service s;
  Line c(s.socket);
  std::string only = s.terminal(c, 0);
  // The tmux server ends with its last pane, and with it the control client.
  auto closed = mutation(c, "terminal.close", {{"terminal", only}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  // With no server left the command fails, which shows that the pane was really closed and not
  // merely reported so.
  auto gone = s.tmux.run(Cmd("list-panes").args({"-a"}));
  EXPECT_FALSE(gone.ok());
}

// Covers both fallbacks of a wheel turn that no program asked for: Down keys for less on the
// alternate screen, and scrolled viewers at a shell.
TEST(AttachedTerminal, WheelOverPagerAndScrollback) {
  Service s;
  fs::path numbers = s.tmux.dir() / "numbers.txt";
  {
    std::ofstream f(numbers);
    // 200 lines are far more than the screen holds, so less has something to scroll.
    for (int i = 1; i <= 200; ++i) f << "line " << i << "\n";
  }
  std::uint32_t pane = s.new_window("less " + numbers.string());
  Line c(s.socket);
  std::string term = s.terminal(c, pane);
  auto first = c.request({{"operation", "terminal.wait"},
                          {"params", {{"terminal", term}, {"pattern", "^line 1\\n"}, {"timeout_ms", 5000}}}});
  ASSERT_EQ(ok(first)["matched"], true) << first.dump();
  // No mouse mode on the alternate screen: the wheel becomes Down keys.
  ok(mutation(c, "terminal.input.mouse", {{"terminal", term}, {"kind", "wheel"}, {"delta_rows", 3}}));
  auto moved = c.request({{"operation", "terminal.wait"},
                          {"params", {{"terminal", term}, {"pattern", "^line 4\\n"}, {"timeout_ms", 5000}}}});
  EXPECT_EQ(ok(moved)["matched"], true) << moved.dump();

  // On the normal screen the wheel scrolls the viewers back instead.
  Service plain;
  Line p(plain.socket);
  std::string t0 = plain.terminal(p, 0);
  ok(mutation(p, "terminal.input.write", {{"terminal", t0}, {"text", "seq 1 100\n"}}));
  ok(p.request({{"operation", "terminal.wait"}, {"params", {{"terminal", t0}, {"pattern", "100\\n"}}}}));
  ok(p.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "s"}, {"terminal", t0}}}}));
  p.until([](const json& m) { return m["type"] == "stream_item"; });
  // Negative rows go back into the history.
  ok(mutation(p, "terminal.input.mouse", {{"terminal", t0}, {"kind", "wheel"}, {"delta_rows", -10}}));
  auto back = p.until([](const json& m) { return m["type"] == "stream_item" && m["item"]["kind"] == "patch"; });
  EXPECT_EQ(back["item"]["render"]["cursor"]["visible"], false);  // scrolled back: no cursor
  // Input returns the view to the live screen.
  ok(mutation(p, "terminal.input.write", {{"terminal", t0}, {"text", ""}}));
  // The empty text ran no tmux command, yet write_bytes resets the scroll position after its loop,
  // and that alone brings the cursor back.
  auto live = p.until([](const json& m) { return m["type"] == "stream_item" && m["item"]["kind"] == "patch"; });
  EXPECT_EQ(live["item"]["render"]["cursor"]["visible"], true);
}

// Takes terminal.wait through its errors, timeout, cancellation and a match, then
// terminal.wait_exit through a kept, a removed and a running pane.
TEST(AttachedTerminal, Waits) {
  Service s;
  Line c(s.socket);
  std::string term = s.terminal(c, 0);
  // Each case lacks something the wait needs; a pattern that is a number counts as missing.
  struct Case {
    json params;
    std::string code, message;
  } errors[] = {
      {{{"terminal", term}}, "validation.invalid", "pattern is required"},
      {{{"terminal", term}, {"pattern", 5}}, "validation.invalid", "pattern is required"},
      {{{"pattern", "x"}}, "validation.invalid", "name a terminal, tab or pane"},
  };
  for (const auto& e : errors) {
    auto r = c.request({{"operation", "terminal.wait"}, {"params", e.params}});
    EXPECT_EQ(r["error"]["code"], e.code);
    EXPECT_EQ(r["error"]["message"], e.message);
  }
  auto badPattern = c.request({{"operation", "terminal.wait"}, {"params", {{"terminal", term}, {"pattern", "("}}}});
  // Only the prefix is compared, since the text after it is RE2's own wording.
  EXPECT_EQ(badPattern["error"]["message"].get<std::string>().rfind("pattern: ", 0), 0u) << badPattern.dump();

  // x* also matches the empty string, so it is found in any text, even on a blank screen.
  auto empty = ok(c.request({{"operation", "terminal.wait"}, {"params", {{"terminal", term}, {"pattern", "x*"}}}}));
  EXPECT_EQ(empty["matched"], true);

  auto start = std::chrono::steady_clock::now();
  // The timeout is given as a string, which timeout() reads like a number.
  auto missed = ok(c.request({{"operation", "terminal.wait"},
                              {"params", {{"terminal", term}, {"pattern", "never-there"}, {"timeout_ms", "300"}}}}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(missed["matched"], false);
  // A miss is only reported once the deadline has passed, so never before 300 ms. The upper bound
  // is wide to allow for slow machines.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);

  // A wait runs beside the connection and can be canceled; it then never answers.
  c.send({{"id", 7}, {"operation", "terminal.wait"}, {"params", {{"terminal", term}, {"pattern", "zzz"}}}});
  // The wait was sent with the number 7 as its id and is named here by the string "7".
  auto cancel = c.request({{"operation", "request.cancel"}, {"params", {{"request_id", "7"}}}});
  EXPECT_EQ(ok(cancel)["canceled"], true);
  // By now nothing runs under that id, which is reported as false and not as an error.
  EXPECT_EQ(ok(c.request({{"operation", "request.cancel"}, {"params", {{"request_id", "7"}}}}))["canceled"], false);

  // A match while waiting.
  c.send({{"id", "w"}, {"operation", "terminal.wait"}, {"params", {{"terminal", term}, {"pattern", "ready-\\d+"}}}});
  // The shell does the sum, so the typed line has a $ after the dash and does not match ready-\d+.
  // Only the output, ready-42, does.
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", "echo ready-$((40+2))\n"}}));
  auto matched = c.until([](const json& m) { return m["type"] == "response" && m["id"] == "w"; });
  EXPECT_EQ(ok(matched)["matched"], true);
  EXPECT_NE(ok(matched)["text"].get<std::string>().find("ready-42"), std::string::npos);

  // wait_exit: a kept pane reports its exit code; a removed one an unknown outcome.
  s.tmux.must(Cmd("set-option").args({"-g", "remain-on-exit", "on"}));
  // The short sleep leaves time to start the wait while the program runs. remain-on-exit then
  // keeps the dead pane, so tmux can still tell its status 3.
  std::uint32_t kept = s.new_window("sleep 0.3; exit 3");
  std::string keptTerm = s.terminal(c, kept);
  auto exited = ok(c.request({{"operation", "terminal.wait_exit"}, {"params", {{"terminal", keptTerm}}}}));
  EXPECT_EQ(exited["state"], "exited");
  EXPECT_EQ(exited["lifecycle"], "exited");
  EXPECT_EQ(exited["terminal_id"], keptTerm);
  EXPECT_EQ(exited["outcome"], (json{{"kind", "code"}, {"code", 3}}));
  EXPECT_TRUE(exited["exited_at"].is_string());
  EXPECT_TRUE(exited["revision"].is_string());

  s.tmux.must(Cmd("set-option").args({"-g", "remain-on-exit", "off"}));
  // Here tmux removes the pane when the program ends, so no status is left to ask for.
  std::uint32_t gone = s.new_window("sleep 0.3");
  std::string goneTerm = s.terminal(c, gone);
  auto unknown = ok(c.request({{"operation", "terminal.wait_exit"}, {"params", {{"terminal", goneTerm}}}}));
  EXPECT_EQ(unknown["outcome"], (json{{"kind", "unknown"}}));

  // 0 ms gives one look at the model, and the shell in pane 0 still runs.
  auto pending = ok(c.request({{"operation", "terminal.wait_exit"}, {"params", {{"terminal", term}, {"timeout_ms", 0}}}}));
  // revision is compared with itself because its value depends on what happened before. The other
  // keys must match exactly, and an extra key would fail.
  EXPECT_EQ(pending, (json{{"state", "pending"}, {"terminal_id", term}, {"lifecycle", "running"},
                           {"revision", pending["revision"]}}));
}

TEST(TerminalOps, TimeoutsAndEnterWait) {
  // An empty json stands for no timeout_ms at all. Values that are no whole, non-negative number
  // give the default of 30000; "+7" reads as 7, 99999999 is cut to one hour, and 0 is kept.
  struct Case {
    json value;
    long long ms;
  } cases[] = {{json(), 30000},     {1500, 1500},    {"1500", 1500}, {"+7", 7},       {-5, 30000},
               {2.5, 30000},        {true, 30000},   {"1e3", 30000}, {"", 30000},     {"-", 30000},
               {99999999, 3600000}, {0, 0}};
  for (const auto& c : cases) {
    json params = json::object();
    if (!c.value.is_null()) params["timeout_ms"] = c.value;
    EXPECT_EQ(ops::timeout(params, 30000).count(), c.ms) << c.value.dump();
  }
  // 50 ms of the 150 have passed, so 100 are left; from 150 ms on nothing is, and the result never
  // turns negative.
  EXPECT_EQ(ops::enter_wait(50ms), 100ms);
  EXPECT_EQ(ops::enter_wait(150ms), 0ms);
  EXPECT_EQ(ops::enter_wait(1s), 0ms);
}

// The writes tmux receives, seen through a stand-in tmux that logs its arguments.
TEST(TerminalOps, WritesGoInChunksOf1024) {
  fs::path dir = mux_test::make_temp_dir("chunks");
  fs::path log = dir / "log";
  fs::path fake = dir / "tmux";
  // The script appends its arguments as one line per call, so each line of the log is one tmux
  // command.
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> " << log.string() << "\n";
  fs::permissions(fake, fs::perms::owner_all);
  boost::asio::io_context io;
  auto [tx, rx] = pelk_tmux::chan::make_channel<control::Notice>(io.get_executor());
  server::Config config;
  config.tmux.executable = fake;
  config.store_path = dir / "state.json";
  auto core = std::make_shared<server::Core>(io.get_executor(), config, tx);
  auto err = mux_test::sync(io, ops::write_bytes(*core, 4, std::string(2500, 'a')));
  EXPECT_FALSE(err);
  std::ifstream in(log);
  std::vector<std::size_t> sizes;
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("send-keys -t %4 -H ");
    ASSERT_NE(at, std::string::npos) << line;
    // "send-keys -t %4 -H " has 19 characters; what follows are the bytes as pairs of digits.
    std::string bytes = line.substr(at + 19);
    // n pairs with blanks between them take 3n - 1 characters: 1024 bytes make 3071, and (3071 +
    // 1) / 3 gives 1024 again.
    sizes.push_back((bytes.size() + 1) / 3);
    EXPECT_EQ(bytes.substr(0, 5), "61 61");
  }
  // The sizes add up to 2,500 and stand in the order of the calls, with the short rest last.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 452}));
  fs::remove_all(dir);
}

// An output filter from filters.json changes what viewers of a matching pane see.
TEST(AttachedTerminal, OutputFilterChangesTheRender) {
  // The filter is assembled during the test, so without the assembler the test is skipped instead
  // of failed.
  if (std::system("command -v wat2wasm > /dev/null") != 0) GTEST_SKIP() << "wat2wasm is not installed";
  Service s("exec cat");
  fs::path folder = s.tmux.dir() / "state" / "terminals";
  fs::create_directories(folder);
  std::ofstream(folder / "upper.wat") << output_filters::samples::filterModule(output_filters::samples::kUpperCaseBody);
  std::string build = "wat2wasm " + (folder / "upper.wat").string() + " -o " + (folder / "upper.wasm").string();
  ASSERT_EQ(std::system(build.c_str()), 0);
  // The entry names the module by a path relative to this folder and picks panes by their command,
  // here the cat started above.
  std::ofstream(folder / "filters.json") << R"({"filters": [{"wasm": "upper.wasm", "commands": ["cat"]}]})";

  Line c(s.socket);
  std::string term = s.terminal(c, 0);
  ok(c.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "f"}, {"terminal", term}}}}));
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", "hello\n"}}));
  // The terminal's echo and cat's output are both in lower case, so HELLO can only come from the
  // filter.
  c.until([](const json& m) { return m["type"] == "stream_item" && any_row_has(m["item"], "HELLO"); });
  // Reading the screen never goes through the filters.
  auto screen = ok(c.request({{"operation", "terminal.screen.read"}, {"params", {{"terminal", term}}}}));
  EXPECT_NE(screen["text"].get<std::string>().find("hello"), std::string::npos);
}

// A program that asked for SGR mouse reports gets them with its modifiers.
TEST(AttachedTerminal, MouseReportsReachTheProgram) {
  // Mode 1000 asks for button presses and releases, and 1006 for the SGR form of the reports. cat
  // -v then shows each report as text.
  Service s("printf '\\033[?1000h\\033[?1006h'; exec cat -v");
  Line c(s.socket);
  std::string term = s.terminal(c, 0);
  // Until tmux has seen the mode, a press sends nothing: retry until it shows.
  json shown;
  for (int i = 0; i < 50; ++i) {
    ok(mutation(c, "terminal.input.mouse",
                {{"terminal", term}, {"kind", "down"}, {"button", "right"}, {"row", 2}, {"column", 4},
                 {"modifiers", {"control", "shift", "ctrl"}}}));
    // The right button is 2, shift adds 4 and control 16, which makes 22. Row 2 and column 4 count
    // from 0; the report counts from 1 and names the column first, hence 5;3. The final M marks a
    // press.
    shown = ok(c.request({{"operation", "terminal.wait"},
                          {"params", {{"terminal", term}, {"pattern", R"(\^\[\[<22;5;3M)"}, {"timeout_ms", 100}}}}));
    if (shown["matched"] == true) break;
  }
  EXPECT_EQ(shown["matched"], true) << shown.dump();
}

// A quiet pane is still captured every 1.5 s, and an unchanged screen sends nothing.
TEST(AttachedTerminal, QuietPaneIsRecapturedWithoutTraffic) {
  Service s("exec sleep 60");
  Line c(s.socket);
  std::string term = s.terminal(c, 0);
  ok(c.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "q"}, {"terminal", term}}}}));
  c.until([](const json& m) { return m["type"] == "stream_item"; });
  // Read only after the first item has arrived, so the count can grow only through a later frame.
  auto before = on_service(s, [](server::RenderViews& v) { return v.frames; });
  EXPECT_TRUE(ombrel::testing::eventually(
      [&] { return on_service(s, [](server::RenderViews& v) { return v.frames; }) >= before + 1; }));
  // The next message is the answer to this request, not a stream item.
  c.send({{"id", "after"}, {"operation", "session.snapshot"}});
  // recv takes the next message whatever it is, so an item sent for the unchanged screen would
  // fail the checks below.
  auto next = c.recv();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "response");
  EXPECT_EQ((*next)["id"], "after");
}

// With ombrel-tmux pushing the live screen after the pane's output, the view
// follows output from the pushes: the screen they give is the one a capture
// gives. A scrolled view is captured as before, and back at the live screen
// the pushes take over again.
TEST(AttachedTerminal, LiveViewFollowsPushedScreensAndScrollsByCapture) {
  Service s;
  Line c(s.socket);
  std::string term = s.terminal(c, 0);
  ok(c.request({{"operation", "terminal.attach"}, {"params", {{"stream_id", "p"}, {"terminal", term}}}}));
  c.until([](const json& m) { return m["type"] == "stream_item"; });
  // Tells whether pane 0's renderer gets pushes from the commands client in use now, and how many
  // frames came from pushes. Comparing serials keeps a renderer tied to an earlier client from
  // counting.
  auto pushState = [&s] {
    return on_service(s, [&s](server::RenderViews& v) {
      auto it = v.renderers.find(0);
      const auto& core = *s.facade->core();
      bool pushing = it != v.renderers.end() && core.commands && it->second->push_client == core.commands->serial();
      return std::make_pair(pushing, v.pushed_frames);
    });
  };
  ASSERT_TRUE(pushState().first);
  // The latest push against what the service's own probe and capture of the
  // pane print now, through the same commands client.
  const std::string probeFormat =
      "#{cursor_x}\x1f#{cursor_y}\x1f#{cursor_flag}\x1f#{pane_width}\x1f#{pane_height}\x1f#{cursor_shape}\x1f"
      "#{history_size}\x1f#{alternate_on}\x1f#{?pane_dead,,#{pane_current_command}}";
  // Runs the probe and the capture on the service's thread and compares both with the last push.
  // Output that arrives between the steps can make one try fail, so the checks repeat it through
  // eventually. The references stay valid because get() blocks until the coroutine has set the
  // result.
  auto pushIsCapture = [&s, &probeFormat] {
    std::promise<bool> same;
    auto core = s.facade->core();
    boost::asio::co_spawn(s.io, [&]() -> boost::asio::awaitable<void> {
      auto& v = server::views(*core);
      Cmd probeCmd = Cmd("display-message").args({"-p", "-t", "%0"}).arg(probeFormat);
      auto probe = co_await core->run(std::move(probeCmd));
      auto rows = co_await core->run(server::screen_capture_command(0, 0, 0));
      auto it = v.renderers.find(0);
      same.set_value(probe.ok() && rows.ok() && it != v.renderers.end() && it->second->pushed &&
                     probe.value() == control::Lines{it->second->pushed->probe} &&
                     rows.value() == it->second->pushed->rows);
    }, boost::asio::detached);
    return same.get_future().get();
  };

  auto frameShows = [&c](const std::string& text) {
    return c.until([&](const json& m) { return m["type"] == "stream_item" && any_row_has(m["item"], text); });
  };
  const auto pushedBefore = pushState().second;
  // %s keeps "live-one" out of the typed command, so a frame that shows it holds the program's
  // output and not the echo.
  ok(mutation(c, "terminal.input.write",
              {{"terminal", term}, {"text", "printf '\\033[1;31mbold red\\033[0m \\033[48;5;22mgreen\\033[0m live-%s\\n' one\n"}}));
  frameShows("live-one");
  EXPECT_GT(pushState().second, pushedBefore);  // frames came from pushes
  EXPECT_TRUE(ombrel::testing::eventually(pushIsCapture));

  // Scrolled back the view is captured with its history; output meanwhile
  // (typed past the service, so the view stays where it is) moves it.
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", "seq 1 60\n"}}));
  frameShows("60");
  ok(mutation(c, "terminal.viewport.scroll", {{"terminal", term}, {"delta_rows", -20}}));
  auto back = c.until([](const json& m) { return m["type"] == "stream_item" && m["item"]["kind"] == "patch"; });
  EXPECT_EQ(back["item"]["render"]["cursor"]["visible"], false);
  // -l types the text as it is, without looking for key names. The sum makes while-42 appear in
  // the output only.
  s.tmux.must(Cmd("send-keys").args({"-t", "%0", "-l", "echo while-$((6*7))"}));
  s.tmux.must(Cmd("send-keys").args({"-t", "%0", "Enter"}));
  auto moved = c.until([](const json& m) { return m["type"] == "stream_item" && m["item"]["kind"] == "patch"; });
  EXPECT_EQ(moved["item"]["render"]["cursor"]["visible"], false);
  // 100 rows are more than the view was scrolled back, so it ends at the live screen.
  ok(mutation(c, "terminal.viewport.scroll", {{"terminal", term}, {"delta_rows", 100}}));
  // A scrolled view hides the cursor, so a visible one marks the live screen.
  auto live = c.until([](const json& m) {
    return m["type"] == "stream_item" && m["item"]["render"]["cursor"]["visible"] == true;
  });
  EXPECT_TRUE(any_row_has(live["item"], "while-42")) << live.dump();

  // Counted anew after the return to the live screen, so a larger number below shows that pushes
  // have resumed.
  const auto pushedLive = pushState().second;
  ok(mutation(c, "terminal.input.write", {{"terminal", term}, {"text", "echo live-$((2+3))\n"}}));
  frameShows("live-5");
  EXPECT_GT(pushState().second, pushedLive);
  EXPECT_TRUE(ombrel::testing::eventually(pushIsCapture));
}
