// Pane capture and the view's scroll offset, against a stand-in tmux that
// answers the probe, the usage check and capture-pane from files and logs
// what it was asked.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/tmux_server.hpp"
#include "terminal/service/render_views.hpp"

using namespace pelk_tmux;
namespace fs = std::filesystem;

namespace {

struct FakeTmux {
  fs::path dir = mux_test::make_temp_dir("capture");
  boost::asio::io_context io;
  std::shared_ptr<server::Core> core;

  FakeTmux() {
    fs::path fake = dir / "tmux";
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "cd " << dir.string() << "\n"
                        << "case \"$*\" in\n"
                        << "  *display-message*) cat probe ;;\n"
                        << "  *list-commands*) echo list >> log; cat usage ;;\n"
                        << "  *capture-pane*) echo \"$*\" | sed 's/.*capture-pane //' >> log; cat capture ;;\n"
                        << "esac\n";
    fs::permissions(fake, fs::perms::owner_all);
    auto [tx, rx] = chan::make_channel<control::Notice>(io.get_executor());
    server::Config config;
    config.tmux.executable = fake;
    config.store_path = dir / "state.json";
    core = std::make_shared<server::Core>(io.get_executor(), config, tx);
    usage("capture-pane (capturep) [-aCeFHIJLMNpPqRTW] [-b buffer-name] [-E end-line] [-S start-line] [-t target-pane]");
    capture("");
  }
  ~FakeTmux() { fs::remove_all(dir); }
  void probe(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\x1f" : "") + fields[i];
    std::ofstream(dir / "probe") << line << "\n";
  }
  void usage(const std::string& text) { std::ofstream(dir / "usage") << text << "\n"; }
  void capture(const std::string& text) { std::ofstream(dir / "capture") << text; }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::ifstream in(dir / "log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::ofstream(dir / "log", std::ios::trunc);
    return out;
  }
  server::Captured grab(std::uint32_t offset) {
    auto r = mux_test::sync(io, server::capture(*core, 5, offset));
    if (!r.ok()) throw std::runtime_error(r.error().display());
    return r.value();
  }
};

}  // namespace

TEST(PaneCapture, ProbeSizesCursorAndOffsets) {
  FakeTmux t;
  t.probe({"3", "7", "1", "80", "24", "bar", "500", "0"});
  t.capture("\x1b[31mred\nplain\n");
  auto c = t.grab(0);
  EXPECT_EQ(c.screen.cols, 80);
  EXPECT_EQ(c.screen.row_count, 24);
  EXPECT_EQ(c.screen.cursor, (render::Cursor{3, 7, true, "bar"}));
  ASSERT_EQ(c.screen.rows.size(), 24u);
  EXPECT_EQ(c.screen.rows[0][0].text, "red");
  EXPECT_EQ(c.screen.rows[1][0].fg, 0xcc6666u);  // the pen carries into the next line
  EXPECT_EQ(c.screen.rows[23][0].text, std::string(80, ' '));
  EXPECT_EQ(t.log(), (std::vector<std::string>{"list", "-p -e -N -t %5 -W"}));

  c = t.grab(10);
  EXPECT_EQ(c.offset, 10u);
  EXPECT_FALSE(c.screen.cursor.visible);
  EXPECT_EQ(t.log(), (std::vector<std::string>{"-p -e -N -t %5 -S -10 -E 13 -W"}));  // the usage check ran once
  c = t.grab(900);
  EXPECT_EQ(c.offset, 500u);
  EXPECT_EQ(t.log(), (std::vector<std::string>{"-p -e -N -t %5 -S -500 -E -477 -W"}));

  struct Case {
    std::vector<std::string> probe;
    std::uint16_t cols, rows, x, y;
    bool visible;
    std::string style;
  } cases[] = {
      {{"0", "0", "1", "0", "x"}, 1, 1, 0, 0, true, "block"},
      {{"99", "2", "0", "5000", "3", "underline"}, 1000, 3, 99, 2, false, "underline"},
      {{"90", "50", "1", "80", "24", "block"}, 80, 24, 79, 23, true, "block"},
      {{}, 1, 1, 0, 0, false, "block"},
  };
  for (const auto& k : cases) {
    t.probe(k.probe);
    c = t.grab(0);
    EXPECT_EQ(c.screen.cols, k.cols);
    EXPECT_EQ(c.screen.row_count, k.rows);
    EXPECT_EQ(c.screen.cursor, (render::Cursor{k.x, k.y, k.visible, k.style}));
    EXPECT_EQ(c.offset, 0u);
  }
}

TEST(PaneCapture, NoWFlagWithoutUsage) {
  FakeTmux t;
  t.usage("capture-pane (capturep) [-aCeFHIJLMNpPqRT] [-b buffer-name]");
  t.probe({"0", "0", "1", "10", "2", "block", "0", "0"});
  t.grab(0);
  t.grab(0);
  EXPECT_EQ(t.log(), (std::vector<std::string>{"list", "-p -e -N -t %5", "-p -e -N -t %5"}));
  EXPECT_FALSE(server::usage_has_w({"capture-pane [-W]"}));  // the flag group is the third word
}

TEST(PaneCapture, ScrollOffsetOfTheView) {
  FakeTmux t;
  server::Subscriber viewer;
  viewer.stream_id = "s";
  viewer.connection = 1;
  viewer.send = [](nlohmann::json) { return true; };
  viewer.closed = [] { return false; };
  server::scroll(*t.core, 5, -5);  // no renderer: nothing happens
  server::subscribe(*t.core, 5, "term_x_5", viewer);
  auto& r = *server::views(*t.core).renderers.at(5);
  server::scroll(*t.core, 5, -5);
  EXPECT_EQ(r.scroll_offset, 5u);
  server::scroll(*t.core, 5, 10);
  EXPECT_EQ(r.scroll_offset, 0u);
  server::scroll(*t.core, 5, -7);
  server::reset_scroll(*t.core, 5);
  EXPECT_EQ(r.scroll_offset, 0u);
  server::unsubscribe(*t.core, 5, 1, "s");
  EXPECT_TRUE(r.viewers.empty());
}

// A live view's successive screens parse as each would on its own, whatever
// rows the last screen left to take again: an SGR run left open carries into
// the next line, a line comes back after another pen or at another place,
// twice on one screen, and at another width.
TEST(LiveRows, EachScreenAsAFreshParseOfItsLines) {
  struct Screen {
    std::uint16_t cols;
    control::Lines lines;
  };
  const Screen screens[] = {
      {20, {"\x1b[31mred", "still red", "\x1b[0mplain", ""}},
      {20, {"\x1b[32mgreen", "still red", "\x1b[0mplain", ""}},  // the same line after another pen
      {20, {"still red", "\x1b[0mplain", "", "new"}},             // scrolled: that line first, with the first pen
      {20, {"x", "x", "\x1b[1mx", "x"}},                          // one line twice, and once more after bold
      {10, {"x", "x", "\x1b[1mx", "x"}},                          // narrower
      {10, {"x", "\tx"}},                                         // fewer lines than rows
  };
  server::ParsedRows parsed;
  for (const auto& screen : screens) {
    const std::uint16_t rows = 4;
    std::vector<render::Row> fresh;
    render::Pen pen;
    for (std::uint16_t i = 0; i < rows; ++i)
      fresh.push_back(render::parse_line(i < screen.lines.size() ? screen.lines[i] : "", screen.cols, pen));
    EXPECT_EQ(server::parse_live_rows(screen.lines, screen.cols, rows, parsed), fresh)
        << screen.lines[0] << " at " << screen.cols << " columns";
  }
}
