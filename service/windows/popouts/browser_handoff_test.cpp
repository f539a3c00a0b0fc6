// A browser tab dragged towards the headset, end to end on a private X
// display: the tab is read from the browser's (scripted) element tree, the
// browser's extension confirms it through the real desktop app, the page
// opens in a WebKitGTK panel from a local HTTP server, the panel is shared
// and decoded by Chromium, and the headset's confirmation closes the tab.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/windows/popouts/browser_popout_panel.hpp"
#include "service/windows/popouts/scripted_tree.hpp"
#include "service/windows/popouts/testdata/toolkit_session.hpp"
#include "service/windows/popouts/window_popouts.hpp"
#include "tests/support/chromium_headset.hpp"
#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_catalog.hpp"
#include "service/windows/window_share_session.hpp"
#include "tests/support/browser_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::popouts;
using nlohmann::json;
using ombrel::testing::BrowserHarness;
using ombrel::testing::eventually;
using ombrel::testing::readTextFile;
using ombrel::windows::WindowCatalog;
using ombrel::windows::WindowShareSession;
using ombrel::windows::testing::ChromiumHeadset;
using ombrel::windows::testing::SentMessages;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves as drag id and as handoff token. Its lower-case letters matter, since the first test
// sends the upper-case spelling as a wrong token.
const std::string kDrag = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr int kWidth = 1024, kHeight = 768;

// The folders are made first because ofstream does not create them. The stream is a temporary, so
// the file is written and closed when the statement ends.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Sets up one browser window with a scripted tab strip, an extension that confirms tabs, and a
// share session whose messages are collected in sent. Tests play the headset by passing messages
// to session->handle and waiting for the answers.
class BrowserHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
    ASSERT_FALSE(toolkit.base().empty());
    fs::path root = temp.path();
    fs::create_directories(root / "bin");
    fs::create_symlink(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop", root / "bin" / "ombrel-desktop");
    // The appBundleId must stay equal to the id registered for the browser's process further down,
    // as that is the application this provider is declared for.
    write(root / "extensions" / "acme.tabs" / "package.json", R"({"name": "tabs", "publisher": "acme", "version": "1.0.0",
      "main": "main.js", "files": [], "engines": {"ombrel": "^0.1"},
      "contributes": {"windowDropProviders": [{"id": "tabs", "appBundleId": "org.example.browser", "kind": "browser-tab"}]}})");
    // The suffix marks titles that went through the extension, which is how a test tells "Docs
    // (checked)" from the plain "Docs" of the tree.
    write(root / "extensions" / "acme.tabs" / "main.js", R"JS(
exports.activate = (c) => {
  c.window.registerDropProvider("tabs", (input) => ({ kind: "browser-tab", title: input.title + " (checked)" }));
};
)JS");
    setenv("OMBREL_TRANSPILE_CACHE", (root / "cache").c_str(), 1);
    // The "browser": an xterm whose process publishes a tab strip and the page.
    uint32_t browserWindow = static_cast<uint32_t>(x.xterm("browser", {}, {"-geometry", "60x12+300+300"}));
    // The bounds are used for all frames in the tree, so they are read only once the window is on
    // screen.
    ASSERT_TRUE(eventually([&] { return catalog.windows({browserWindow})[browserWindow].onScreen; }));
    b = catalog.windows({browserWindow})[browserWindow];
    page = toolkit.base() + "/page";
    // The frames follow the real window: a strip 30 pixels high with one tab of 150 pixels at its
    // left end, and the page below it. The names "tab" and "page" are the keys by which the tests
    // reach these elements.
    tree = std::make_shared<ScriptedTree>(json{
        {"children",
         json::array({json{
             {"role", "AXWindow"},
             {"frame", {b.bounds.x, b.bounds.y, b.bounds.width, b.bounds.height}},
             {"children",
              json::array({json{{"role", "AXTabGroup"},
                                {"frame", {b.bounds.x, b.bounds.y, b.bounds.width, 30}},
                                {"children", json::array({json{{"name", "tab"},
                                                               {"role", "AXRadioButton"},
                                                               {"title", "Docs"},
                                                               {"selected", true},
                                                               {"actions", {"AXPress", "AXClose"}},
                                                               {"frame", {b.bounds.x, b.bounds.y, 150, 30}}}})}},
                           json{{"name", "page"},
                                {"role", "AXWebArea"},
                                {"url", page},
                                {"frame", {b.bounds.x, b.bounds.y + 30, b.bounds.width, b.bounds.height - 30}}}})}}})}});
    auto accessibility = std::make_shared<ScriptedAccessibility>();
    // Ties the tree to the xterm's process id, so that a press on the real window leads to the
    // scripted elements.
    accessibility->add(b.pid, "org.example.browser", tree);
    installWindowPopouts({accessibility, std::make_shared<DropExtensions>(root / "bin", root / "extensions")});
    WindowShareSession::Settings settings;
    settings.display = x.name();
    // The callback holds its own shared pointer to the list, so a message that arrives late still
    // has somewhere to go.
    session = WindowShareSession::create("handoff", [sent = sent](const json& m) { (*sent)(m); }, settings);
    // Positions are sent as fractions of the display, with 1 at the last pixel. For a window at x
    // 300 the point is 340, and 340 / 1023 is about 0.332. Being 40 pixels in and 10 down, it lies
    // inside the 150 by 30 tab.
    u = (b.bounds.x + 40) / double(kWidth - 1);
    v = (b.bounds.y + 10) / double(kHeight - 1);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped or failed, and session may then still
    // be null.
    ombrel::windows::testing::endSession(session);
  }
  // Drags the tab out; the panel's "window_opened".
  std::optional<json> drag(const std::string& id) {
    // Remembers how many messages there were, so that the wait cannot be satisfied by a panel
    // opened earlier in the same test.
    size_t from = sent->size();
    // The start message comes first and uses the same drag_id as the open request, which is what
    // links the two.
    session->handle({{"type", "window_drag_start"}, {"drag_id", id}, {"u", u}, {"v", v}, {"control", true}});
    session->handle({{"type", "window_open"},
                     {"codecs", {"H264"}},
                     {"drag", {{"u", u}, {"v", v}, {"drag_id", id}, {"browser", true}, {"virtual", true}}}});
    return sent->waitType("window_opened", from, 30s);
  }

  // Members are built in this order and destroyed in reverse: toolkit and catalog need the
  // display's name, and the session is released before the display goes away.
  ombrel::testing::XDisplay x{ombrel::testing::XDisplay::Options{kWidth, kHeight, true}};
  ombrel::popouts::testing::ToolkitSession toolkit{x.name()};
  ombrel::testing::TempDir temp;
  WindowCatalog catalog{x.name()};
  WindowCatalog::Info b;
  std::string page;
  std::shared_ptr<ScriptedTree> tree;
  std::shared_ptr<SentMessages> sent = std::make_shared<SentMessages>();
  std::shared_ptr<WindowShareSession> session;
  double u = 0, v = 0;
};

// Follows one tab through the whole handoff: press, open, decoded frames, typed keys, confirmation
// and close. A second drag then shows a page that fails to load.
TEST_F(BrowserHandoff, ATabOpensInAPanelThatChromiumShowsAndIsClosedOnConfirmation) {
  BrowserHarness browser;
  ChromiumHeadset headset(browser, session, *sent);
  session->handle({{"type", "window_drag_start"}, {"drag_id", kDrag}, {"u", u}, {"v", v}, {"control", true}});
  auto pressed = sent->waitType("window_drag_browser_tab");
  ASSERT_TRUE(pressed);
  // Compares the whole message, so an extra field fails too. The title has no suffix yet: it is
  // the one from the tree.
  EXPECT_EQ((json{{"type", "window_drag_browser_tab"},
                  {"drag_id", kDrag},
                  {"title", "Docs"},
                  {"message", "Opens the page in Ombrel, then closes this browser tab."}}),
            *pressed);

  session->handle({{"type", "window_open"},
                   {"codecs", {"H264"}},
                   {"drag", {{"u", u}, {"v", v}, {"drag_id", kDrag}, {"browser", true}, {"virtual", true}}}});
  auto opened = sent->waitType("window_opened", 0, 30s);
  // On a timeout the last message sent is printed, which may hold the reason for the refusal.
  ASSERT_TRUE(opened) << sent->all().back().dump();
  uint32_t panel = (*opened)["window"];
  EXPECT_EQ("Browser", (*opened)["app"]);
  // The suffix shows that the extension's provider was asked before the panel opened.
  EXPECT_EQ("Docs (checked)", (*opened)["title"]);
  EXPECT_EQ(kDrag, (*opened)["drag_id"]);
  // The drag id comes back as the token that the headset must return in "window_browser_ready".
  EXPECT_EQ(kDrag, (*opened)["browser_handoff"]);
  EXPECT_TRUE(BrowserPopoutPanel::shows(page, panel));

  // Chromium decodes the panel's track.
  ASSERT_TRUE(headset.until([&] {
    auto track = headset.trackOf(panel);
    // No track yet simply means another round of waiting. Three frames are asked for so that a
    // single picture is not taken for a running stream.
    return track && track->value("frames", 0) >= 3;
  }, 30s)) << headset.decoded().dump();
  EXPECT_TRUE((*tree)["tab"]->performed() == std::vector<std::string>{}) << "the tab stays until the headset confirms";

  // Keys the headset sends to the panel's window reach the page's focused
  // field although the panel is not the active window.
  for (const char* key : {"o", "k"})
    session->handle({{"type", "window_input"}, {"window", panel}, {"input", {{"type", "key"}, {"key", key}}}});
  // The page shows what its field holds in its title, so "typed ok" means that both keys arrived,
  // and in order.
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::title(panel) == "typed ok"; }, 10s))
      << BrowserPopoutPanel::title(panel);
  EXPECT_TRUE(sent->ofType("window_input_notice").empty());

  // A wrong token is ignored; the right one closes the source tab.
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}});
  // The token sent just before differs from this one only in letter case, so the comparison has to
  // be exact.
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", kDrag}});
  // The complete list is compared, so a tab that was closed twice would not pass.
  EXPECT_TRUE(eventually([&] { return (*tree)["tab"]->performed() == std::vector<std::string>{"AXClose"}; }, 10s));
  // The panel stays shared, and no notice says the tab stayed open.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sent->ofType("window_browser_notice").empty());
  EXPECT_TRUE(sent->ofType("window_closed").empty());

  // A tab whose page answers 404: no panel, the reason, and the tab stays.
  const std::string second = "9b2e4c1a-5d6f-4a8b-9c0d-1e2f3a4b5c6d";
  (*tree)["page"]->set("AXURL", UrlValue{toolkit.base() + "/missing"});
  // The tree now gives the missing address for the page, while the first panel is still shared. A
  // new drag id keeps the two handoffs apart.
  session->handle({{"type", "window_drag_start"}, {"drag_id", second}, {"u", u}, {"v", v}, {"control", true}});
  session->handle({{"type", "window_open"},
                   {"drag", {{"u", u}, {"v", v}, {"drag_id", second}, {"browser", true}, {"virtual", true}}}});
  // The drag id is looked up only in error messages, because the type is tested first and the
  // other messages need not carry one.
  auto refused = sent->wait([&](const json& m) { return m["type"] == "window_error" && m["drag_id"] == second; }, 0, 30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ("browser_tab_unresolved", (*refused)["code"]);
  EXPECT_EQ("The page did not load at the tab\u2019s address in Ombrel. The computer's tab is still open.", (*refused)["message"]);
  // The single entry is left over from the first handoff; a second one would mean that the failed
  // handoff had closed the tab.
  EXPECT_EQ(std::vector<std::string>{"AXClose"}, (*tree)["tab"]->performed());

  // Closing the share closes the panel on the desktop too.
  session->handle({{"type", "window_close"}, {"window", panel}});
  // A window that is gone has no entry in the catalog's answer, so its absence is what is waited
  // for.
  EXPECT_TRUE(eventually([&] { return !catalog.windows({panel}).contains(panel); }, 10s));
}

// Gives the keyboard focus to another program and sends input for the panel, then checks both
// ends: the page has all of the text and the other program none of it.
TEST_F(BrowserHandoff, TextForAPanelReachesItsPageAndNoOtherWindow) {
  auto opened = drag(kDrag);
  ASSERT_TRUE(opened);
  uint32_t panel = (*opened)["window"];
  // Waits for the page's own title before typing, since the title changes once the field has text.
  ASSERT_TRUE(eventually([&] { return BrowserPopoutPanel::title(panel) == "Good page"; }, 15s))
      << BrowserPopoutPanel::title(panel);
  // Another program's window has the keyboard focus.
  std::string typed = temp.path() + "/typed";
  // Records whatever the other window receives. The terminal passes input on by the line, so the
  // file stays empty until Return is pressed, and echo is off because only the file matters.
  auto other = x.xterm("other", "stty -echo; cat > '" + typed + "'", {"-geometry", "40x5+0+0"});
  // With --sync the command returns only when the window is active, so the input below is really
  // sent while the focus is elsewhere.
  x.run({"xdotool", "windowactivate", "--sync", std::to_string(other)});
  session->handle({{"type", "window_input"}, {"window", panel}, {"input", {{"type", "text"}, {"text", "ok, d\u00e9j\u00e0!"}}}});
  session->handle({{"type", "window_input"}, {"window", panel}, {"input", {{"type", "key"}, {"key", "a"}}}});
  // The key follows the text, so the final "a" shows that the two kinds of input keep their order.
  // The accented letters cover text beyond ASCII.
  EXPECT_TRUE(eventually([&] { return BrowserPopoutPanel::title(panel) == "typed ok, d\u00e9j\u00e0!a"; }, 10s))
      << BrowserPopoutPanel::title(panel);
  // The other window got nothing: what it is typed next is all it has.
  x.run({"xdotool", "windowactivate", "--sync", std::to_string(other)});
  // Stray input would sit in the same unfinished line, so typing z and Return brings it out: the
  // file would then hold more than "z\n".
  x.run({"xdotool", "type", "z"});
  x.run({"xdotool", "key", "Return"});
  EXPECT_TRUE(eventually([&] { return readTextFile(typed) == "z\n"; }, 10s)) << "[" << readTextFile(typed) << "]";
  EXPECT_TRUE(sent->ofType("window_input_notice").empty());
}

// Covers the two ways in which a handoff ends with the source tab still open: the browser refuses
// the close, or the headset never confirms.
TEST_F(BrowserHandoff, ATabThatCannotCloseAndAPanelNeverConfirmedAreReported) {
  // The browser refuses to close the tab: the page stays in the panel and the
  // headset is told the tab stayed open.
  (*tree)["tab"]->onPerform = [](ScriptedElement&, std::string_view) { return false; };
  const std::string first = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  auto opened = drag(first);
  ASSERT_TRUE(opened);
  uint32_t panel = (*opened)["window"];
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", first}});
  auto notice = sent->waitType("window_browser_notice", 0, 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ((json{{"type", "window_browser_notice"},
                  {"message", "The page opened in Ombrel. The source browser kept its tab open."}}),
            *notice);
  // Ends the first share before the second drag, so that the window closing later can only be the
  // second panel.
  session->handle({{"type", "window_close"}, {"window", panel}});
  ASSERT_TRUE(eventually([&] { return !catalog.windows({panel}).contains(panel); }, 10s));

  // No confirmation within 10 s: the notice, the share closed, the panel gone.
  const std::string second = "2c5f39cb-3fb2-42e3-994f-1127e4ddb538";
  // The first handoff has already produced a notice, so the searches below must start after it.
  size_t from = sent->size();
  // Taken before the drag, so the time measured includes opening the panel. The check below is
  // therefore a lower bound: the share may not close within 10 s of this point.
  auto started = std::chrono::steady_clock::now();
  opened = drag(second);
  ASSERT_TRUE(opened);
  panel = (*opened)["window"];
  auto closed = sent->wait([&](const json& m) { return m["type"] == "window_closed" && m["window"] == panel; }, from, 20s);
  ASSERT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ("browser_tab_timeout", (*closed)["reason"]);
  // Searches from the start of this drag and not from the close, so the notice is found whether it
  // was sent before or after "window_closed".
  auto late = sent->wait([](const json& m) {
    return m["type"] == "window_browser_notice" &&
           m["message"] == "The browser panel did not reach the headset. The computer's tab is still open.";
  }, from, 1s);
  EXPECT_TRUE(late);
  EXPECT_TRUE(eventually([&] { return !catalog.windows({panel}).contains(panel); }, 10s));
  // A confirmation after that is ignored.
  size_t after = sent->size();
  session->handle({{"type", "window_browser_ready"}, {"window", panel}, {"browser_handoff", second}});
  // The list request is a marker: once its answer is there, the confirmation sent before it has
  // been taken in, and the count below means something.
  session->handle({{"type", "window_list"}});
  ASSERT_TRUE(sent->waitType("window_list", after));
  // One notice is for the tab that the browser kept, the other for the missing confirmation; a
  // third would come from the late one.
  EXPECT_TRUE(sent->ofType("window_browser_notice").size() == 2);
}

}  // namespace
