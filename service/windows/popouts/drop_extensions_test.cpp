// Answers of the desktop app's extensions about tabs and panes: the real
// desktop app in its resolve mode with an installed extension, the limits put
// on a resolver, and the checks an answer passes before it can reach the
// headset.
#include "service/windows/popouts/drop_extensions.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/core/desktop_extension_provider.hpp"
#include "service/windows/popouts/browser_tab_popout.hpp"
#include "service/windows/popouts/orca_tab_popout.hpp"
#include "service/windows/popouts/scripted_tree.hpp"
#include "service/windows/popouts/warp_pane_popout.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::popouts;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

const char* kExtension = R"JS(
exports.activate = (c) => {
  c.window.registerDropProvider("orca", (input) => {
    if (input.title === "Refactor parser" && input.worktree === "abc::main")
      return { session_id: "chat-17", title: "Refactor the parser" };
    if (input.title === "control") return { session_id: "chat\u001b[2J", title: "x" };
    if (input.title === "long") return { session_id: "s", title: "t".repeat(5000) };
    if (input.title === "text") return "just text";
    return undefined;
  });
  c.window.registerDropProvider("warp", (input) => {
    if (input.title === "dev shell") return { pane: "pane-9", title: "cargo", cols: 132.0, rows: 41 };
    if (input.title === "dash") return { pane: "--help\u0007" };
    return {};
  });
  c.window.registerDropProvider("tabs", (input) =>
      input.title === "Other" ? { kind: "window", title: "x" } : { kind: "browser-tab", title: input.title + " (checked)" });
};
)JS";

class DropAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programs);
    fs::create_symlink(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", programs / "ombrel-desktop");
    write(programs / "ombrel-warp", "#!/bin/sh\n", true);
    write(programs / "ombrel-orca-handoff", "#!/bin/sh\n", true);
    write(extensions / "acme.drops" / "package.json", R"({"name": "drops", "publisher": "acme", "version": "1.0.0",
      "main": "main.js", "files": [], "engines": {"ombrel": "^0.1"},
      "contributes": {"windowDropProviders": [
        {"id": "orca", "appBundleId": "com.stablyai.orca"},
        {"id": "warp", "appBundleId": "dev.warp.Warp-Preview"},
        {"id": "tabs", "appBundleId": "org.example.browser", "kind": "browser-tab"}]}})");
    write(extensions / "acme.drops" / "main.js", kExtension);
    setenv("OMBREL_TRANSPILE_CACHE", (root / "cache").c_str(), 1);
  }
  ombrel::testing::TempDir temp;
  fs::path root{temp.path()};
  fs::path programs = root / "bin";
  fs::path extensions = root / "extensions";
  DropExtensions drops{programs, extensions};
};

TEST_F(DropAnswers, OrcaChatsThroughTheDesktopApp) {
  OrcaTabPopout row{41, "Refactor parser", std::nullopt, "abc::main"};
  EXPECT_EQ((OrcaTabPopout::Destination{"chat-17", "Refactor the parser", (programs / "ombrel-orca-handoff").string()}),
            row.resolve(drops));
  // Answers that must not reach the headset, or are no destination at all.
  for (const char* title : {"control", "long", "text", "unknown"})
    EXPECT_FALSE((OrcaTabPopout{41, title, std::nullopt, std::nullopt}.resolve(drops))) << title;
  // Without the helper nothing is asked.
  fs::remove(programs / "ombrel-orca-handoff");
  EXPECT_FALSE(row.resolve(drops));
}

TEST_F(DropAnswers, WarpPanesThroughTheDesktopApp) {
  ScriptedAccessibility accessibility;
  accessibility.add(50, "dev.warp.Warp-Preview", nullptr);
  accessibility.add(51, "dev.warp.Warp-Stable", nullptr);
  accessibility.add(52, "org.example.term", nullptr);
  auto warp = WarpPanePopout::window(accessibility, drops, 50, "dev shell");
  ASSERT_TRUE(warp);
  EXPECT_FALSE(WarpPanePopout::window(accessibility, drops, 51, "x")) << "no extension handles the stable build";
  EXPECT_FALSE(WarpPanePopout::window(accessibility, drops, 52, "x")) << "not Warp";
  EXPECT_FALSE(WarpPanePopout::window(accessibility, drops, 53, "x")) << "not running";
  auto d = warp->resolve(drops);
  ASSERT_TRUE(d);
  EXPECT_EQ((std::vector<std::string>{"attach", "--", "pane-9"}), d->arguments());
  EXPECT_EQ("cargo", d->title);
  EXPECT_EQ(132, d->cols);
  EXPECT_EQ(41, d->rows);
  EXPECT_EQ(d, warp->resolve(drops)) << "the same window twice gives the same destination";
  auto untitled = WarpPanePopout::window(accessibility, drops, 50, std::nullopt);
  ASSERT_TRUE(untitled);
  auto plain = untitled->resolve(drops);
  ASSERT_TRUE(plain) << "the extension's empty answer still names the window";
  EXPECT_EQ((std::vector<std::string>{"attach", "--warp-pid", "50", "--window-title", ""}), plain->arguments());
  EXPECT_EQ("Warp", plain->title);
  EXPECT_FALSE((WarpPanePopout{50, "dash", "dev.warp.Warp-Preview"}.resolve(drops)))
      << "a pane with control characters is no pane";
  fs::remove(programs / "ombrel-warp");
  EXPECT_FALSE(WarpPanePopout::window(accessibility, drops, 50, "dev shell"));
}

TEST_F(DropAnswers, BrowserTabTitlesThroughTheDesktopApp) {
  BrowserTabPopout tab;
  tab.bundle = "org.example.browser";
  tab.title = "Docs";
  EXPECT_EQ("Docs (checked)", tab.resolveTitle(drops));
  tab.title = "Other";
  EXPECT_FALSE(tab.resolveTitle(drops)) << "another kind";
  tab.bundle = "org.example.unknown";
  EXPECT_FALSE(tab.resolveTitle(drops)) << "no extension: the desktop app answers null";
}

TEST(WarpDestination, AnswerTable) {
  struct Case {
    const char* answer;
    std::string windowTitle;
    std::optional<std::vector<std::string>> arguments;
    std::string title;
    std::optional<int64_t> cols, rows;
  };
  const std::vector<std::string> byPid = {"attach", "--warp-pid", "9", "--window-title", "zsh"};
  const std::vector<Case> cases = {
      {"{}", "", std::vector<std::string>{"attach", "--warp-pid", "9", "--window-title", ""}, "Warp", {}, {}},
      {"{}", "zsh", byPid, "zsh", {}, {}},
      {R"({"title": ""})", "zsh", byPid, "zsh", {}, {}},
      {R"({"title": "vim", "cols": "120", "rows": 30})", "zsh", byPid, "vim", {}, 30},
      {R"({"cols": 120.0, "rows": 40.7})", "zsh", byPid, "zsh", 120, 40},
      {R"({"cols": 0, "rows": 1e9})", "zsh", byPid, "zsh", {}, {}},
      {R"({"pane": "p1", "cols": 80})", "zsh", std::vector<std::string>{"attach", "--", "p1"}, "zsh", 80, {}},
      {R"({"pane": 5})", "zsh", byPid, "zsh", {}, {}},
      {R"({"pane": "a\nb"})", "zsh", std::nullopt, "", {}, {}},
      {R"({"title": "a\u0000b"})", "zsh", byPid, "zsh", {}, {}},
      {"[1]", "zsh", std::nullopt, "", {}, {}},
      {"\"text\"", "zsh", std::nullopt, "", {}, {}},
      {"not json", "zsh", std::nullopt, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto d = WarpPanePopout::destination(c.answer, "/bin/ombrel-warp", 9, c.windowTitle);
    ASSERT_EQ(c.arguments.has_value(), d.has_value()) << c.answer;
    if (!d) continue;
    EXPECT_EQ(*c.arguments, d->arguments()) << c.answer;
    EXPECT_EQ(c.title, d->title) << c.answer;
    EXPECT_EQ(c.cols, d->cols) << c.answer;
    EXPECT_EQ(c.rows, d->rows) << c.answer;
  }
}

// A stand-in for the desktop app that misbehaves as its script says and
// notes its process id.
fs::path resolverScript(const fs::path& folder, const std::string& body) {
  fs::path path = folder / "ombrel-desktop";
  write(path, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n" + body + "\n", true);
  return path;
}

TEST(Resolver, TimeLimitOutputCapAndExitStatus) {
  using ombrel::service::DesktopExtensionProvider;
  ombrel::testing::TempDir temp;
  fs::path folder = temp.path();
  auto resolve = [&](const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto program = resolverScript(folder, body);
    return DesktopExtensionProvider::resolve(program, folder, "a.b", json::object(), limit);
  };
  auto pid = [&] {
    std::ifstream in(folder / "pid");
    int p = 0;
    in >> p;
    return p;
  };
  EXPECT_EQ("{\"ok\":1}\n", resolve("echo '{\"ok\":1}'"));
  EXPECT_FALSE(resolve("echo '{}'; exit 3"));

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve("echo partial; exec sleep 60", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(0, pid());
  EXPECT_TRUE(ombrel::testing::eventually([&] { return kill(pid(), 0) != 0; })) << "the resolver is gone";

  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve("head -c 400000 /dev/zero | tr '\\0' x; exec sleep 60"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(ombrel::testing::eventually([&] { return kill(pid(), 0) != 0; }));

  // A child the resolver left behind holding the output open does not keep
  // the service waiting past the limit.
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve("(sleep 60 &) ; echo '{}'; exec sleep 60", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  EXPECT_FALSE(DesktopExtensionProvider::resolve(folder / "missing", folder, "a.b", json::object()));
}

TEST(SafeText, Table) {
  EXPECT_TRUE(safeText("Refactor — parser ✓", 100));
  EXPECT_FALSE(safeText("tab\there", 100));
  EXPECT_FALSE(safeText("\x1b[2J", 100));
  EXPECT_FALSE(safeText("\xc3", 100));
  EXPECT_FALSE(safeText("\xed\xa0\x80", 100));
  EXPECT_FALSE(safeText("\xc2\x85", 100));
  EXPECT_FALSE(safeText(std::string(101, 'a'), 100));
  EXPECT_TRUE(safeText(std::string(100, 'a'), 100));
}

}  // namespace
