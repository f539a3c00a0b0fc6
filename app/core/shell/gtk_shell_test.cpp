// The GTK shell in this process, on a private X server: a page in a
// WebKitGTK view calls commands through the script message handler and hears
// events; tool pages, windows and quitting from the menu.
#include <gtest/gtest.h>

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/core/ipc/events.hpp"
#include "app/core/shell/gtk_shell.hpp"
#include "app/core/shell/shell_loop_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::macos {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::XDisplay;

// What the page reported through the "probe" command, in order.
struct Probes {
  // Guards seen. std::mutex is not recursive, so has and get must not take it themselves: they go
  // through all(), which locks it.
  std::mutex mutex;
  std::vector<ipc::Json> seen;
  void add(ipc::Json value) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(value));
  }
  // Returns a copy, so callers can loop over the reports without holding the lock while add
  // appends more.
  std::vector<ipc::Json> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // A report that is not an object, such as the bare 1 the page sends near its end, has no keys,
  // so contains is false for it and it is passed over.
  bool has(const std::string& key) {
    for (const auto& p : all())
      if (p.contains(key)) return true;
    return false;
  }
  // The earliest report with the key wins. A later one under the same key stays hidden here and
  // has to be looked for in all().
  ipc::Json get(const std::string& key) {
    for (const auto& p : all())
      if (p.contains(key)) return p[key];
    // Becomes JSON null, so a report that never came shows up as a failed comparison in the test.
    return nullptr;
  }
};

// The lambdas hold their own shared pointer to the probes, so these outlive the fixture's pointer
// if the commands do.
std::vector<ipc::Command> probeCommands(std::shared_ptr<Probes> probes) {
  using ipc::Answer;
  using ipc::Kind;
  using ipc::Run;
  return {
      {"probe", {{"report", Kind::json}}, Run::call,
       [probes](const ipc::Args& a, const Helpers&) {
         probes->add(a.values["report"]);
         // Wraps the report so the page can prove it got the answer and not its own value:
         // {"round":1} goes back as {"echo":{"round":1}}, which the page then reports as "reply".
         return Answer::success(ipc::Json{{"echo", a.values["report"]}});
       }},
      {"slow_probe", {}, Run::worker,
       [](const ipc::Args&, const Helpers&) {
         // Delays the answer, so the page's await has to be settled by a reply that comes well
         // after the call.
         std::this_thread::sleep_for(50ms);
         return Answer::success("later");
       }},
      {"bytes_probe", {}, Run::call, [](const ipc::Args&, const Helpers&) { return Answer::binary(std::string("\x00\x01\xff", 3)); }},
      {"fails", {}, Run::call, [](const ipc::Args&, const Helpers&) { return Answer::failure("That didn’t work."); }},
      // Texts that quote outside input need not be UTF-8.
      {"quotes", {}, Run::call, [](const ipc::Args&, const Helpers&) { return Answer::failure("Refused \"\x8anstall\" links."); }},
      {"slow_quotes", {}, Run::worker,
       [](const ipc::Args&, const Helpers&) { return Answer::success(ipc::Json{{"error", "no such \xff headset"}}); }},
      {"pack_add", {{"paths", Kind::stringArray}}, Run::call,
       [probes](const ipc::Args& a, const Helpers&) {
         // Records the paths a file drop hands to this command, under a key the page script never
         // uses.
         probes->add(ipc::Json{{"dropped", a.values["paths"]}});
         return Answer::success();
       }},
  };
}

// The page side: reports through the bridge once the page's modules ran.
const char* kPageScript = R"(
document.addEventListener('DOMContentLoaded', () => {
  import(new URL('/common/bridge.js', location.href).href).then(async (b) => {
    const report = (value) => b.invoke('probe', { report: value });
    b.listen('probe-event', (payload) => report({ event: payload }));
    await report({ ready: b.backEnd, window: b.windowLabel });
    const echoed = await report({ round: 1 });
    await report({ reply: echoed });
    await report({ later: await b.invoke('slow_probe', {}) });
    const bytes = await b.invoke('bytes_probe', {});
    await report({ bytes: Array.from(bytes) });
    try { await b.invoke('fails', {}); } catch (e) { await report({ rejected: e }); }
    try { await b.invoke('quotes', {}); } catch (e) { await report({ quoted: e }); }
    await report({ slowQuoted: await b.invoke('slow_quotes', {}) });
    try { await b.invoke('probe', { report: 1, extra: true }); await b.invoke('probe', {}); }
    catch (e) { await report({ typed: e }); }
  });
});
)";

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but TearDown still does, with
    // gui_ empty.
    if (XDisplay::which("Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
    // The display must be up and named in DISPLAY before GtkShell::create below, which opens it.
    display_ = std::make_unique<XDisplay>(XDisplay::Options{.width = 1024, .height = 768, .windowManager = false});
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("OMBREL_DESKTOP_AUTOMATION");  // the app's default
    probes_ = std::make_shared<Probes>();
    // The shell keeps references to shell_ and to this dispatcher, so both must exist before
    // create and outlive gui_.
    dispatcher_ = std::make_unique<ipc::Dispatcher>(Helpers{}, probeCommands(probes_));
    std::string why;
    gui_ = GtkShell::create(shell_, *dispatcher_, Helpers{}, why);
    ASSERT_TRUE(gui_) << why;
  }
  void TearDown() override {
    // The shell goes first, while the display, dispatcher and Shell it uses are still there.
    gui_.reset();
    ::unsetenv("DISPLAY");
  }

  bool runUntil(std::function<bool()> done) { return testing::runShellUntil(shell_, std::move(done)); }

  // Members are destroyed in reverse order, so the display, declared first, outlasts everything
  // that draws on it.
  std::unique_ptr<XDisplay> display_;
  Shell shell_;
  std::shared_ptr<Probes> probes_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::shared_ptr<GtkShell> gui_;
};

TEST_F(GtkShellTest, PagesCallCommandsAndHearEventsThroughTheWebView) {
  WindowSpec spec;
  spec.title = "probe window";
  spec.page = "/tool/index.html";
  spec.init_script = kPageScript;
  // The init script is part of the spec, so the probing starts by itself once the window's
  // document has loaded.
  ASSERT_EQ(gui_->build("viewer", spec), std::nullopt);
  EXPECT_EQ(gui_->build("viewer", spec), std::optional<std::string>("A window labelled viewer already exists."));
  // "typed" is the last report of the page script, and each step awaits the one before. Once it is
  // here, all the earlier ones are too, and the checks below need no further waiting.
  ASSERT_TRUE(runUntil([&] { return probes_->has("typed"); })) << probes_->all().size();

  EXPECT_EQ(probes_->get("ready"), "webview");
  EXPECT_EQ(probes_->get("window"), "viewer");
  EXPECT_EQ(probes_->get("reply"), (ipc::Json{{"echo", {{"round", 1}}}}));
  EXPECT_EQ(probes_->get("later"), "later");
  EXPECT_EQ(probes_->get("bytes"), ipc::Json::array({0, 1, 255}));
  EXPECT_EQ(probes_->get("rejected"), "That didn’t work.");
  // The byte 0x8a cannot start a UTF-8 character, so it alone turns into U+FFFD and the "nstall"
  // after it is kept. The next check shows the same for a string nested in a worker's successful
  // answer.
  EXPECT_EQ(probes_->get("quoted"), "Refused \"\uFFFDnstall\" links.");
  EXPECT_EQ(probes_->get("slowQuoted"), (ipc::Json{{"error", "no such \uFFFD headset"}}));
  // The call with the surplus key "extra" went through, since the error is the one for the second
  // call, which lacks report.
  EXPECT_EQ(probes_->get("typed"), "invalid args `report` for command `probe`: command probe missing required key report");

  // Events reach the page of their window only.
  EXPECT_TRUE(ipc::events().hasWindow("viewer"));
  // The result counts the receivers: none for "main", which has no window in this test. Had the
  // text reached the viewer, it would be the first "event" report and the get below would return
  // it.
  EXPECT_EQ(ipc::emitEvent("main", "probe-event", "not for this page"), 0u);
  EXPECT_EQ(ipc::emitEvent("viewer", "probe-event", ipc::Json{{"text", "<b>as text</b>"}}), 1u);
  ASSERT_TRUE(runUntil([&] { return probes_->has("event"); }));
  EXPECT_EQ(probes_->get("event"), (ipc::Json{{"text", "<b>as text</b>"}}));
  // 0xc3 opens a two-byte character whose second byte is absent, so the page should see a single
  // U+FFFD.
  EXPECT_EQ(ipc::emitEvent("viewer", "probe-event", ipc::Json{{"text", "\xc3"}}), 1u);
  // get("event") would still return the first event, so the whole list is searched for this exact
  // report.
  const ipc::Json replaced{{"event", {{"text", "\uFFFD"}}}};
  EXPECT_TRUE(runUntil([&] {
    auto all = probes_->all();
    return std::find(all.begin(), all.end(), replaced) != all.end();
  }));
  EXPECT_EQ(gui_->page_path("viewer"), "/tool/index.html");

  // A destroyed window hears nothing more.
  ASSERT_EQ(gui_->destroy("viewer"), std::nullopt);
  EXPECT_FALSE(gui_->exists("viewer"));
  EXPECT_FALSE(ipc::events().hasWindow("viewer"));
  EXPECT_EQ(gui_->destroy("viewer"), std::optional<std::string>("No window labelled viewer."));
}

TEST_F(GtkShellTest, ToolPagesOpenInTheMainWindowWithoutReloadingTheSamePage) {
  // Tool pages are shown in the main window, which does not exist until build(tray, error) has
  // run, so the call gives an error text.
  EXPECT_EQ(gui_->open_tool("status", ""), std::optional<std::string>("The settings window is unavailable."));
  auto tray = std::make_shared<tray::Tray>(std::vector<std::string>{"ombrel-desktop-service"}, true);
  std::string error;
  ASSERT_TRUE(gui_->build(tray, error)) << error;
  EXPECT_TRUE(gui_->exists("main"));
  // Nothing asked for automation: WebDriver gets no session on these views.
  WebKitWebView* view = gui_->automationView();
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view));
  EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)));
  ASSERT_EQ(gui_->open_tool("terminals", "start-ghost"), std::nullopt);
  EXPECT_EQ(gui_->address("main"), "ombrel://app/classic.html?tool=terminals&action=start-ghost");
  EXPECT_EQ(gui_->page_path("main"), "/classic.html");
  // The same request again has to succeed and leave the address unchanged.
  ASSERT_EQ(gui_->open_tool("terminals", "start-ghost"), std::nullopt);
  EXPECT_EQ(gui_->address("main"), "ombrel://app/classic.html?tool=terminals&action=start-ghost");
  std::string x;
  EXPECT_TRUE(gui_->x_window("main", x).has_value()) << x;

  // Closing the main window only hides it; the tray's changes reach the menu.
  ASSERT_EQ(gui_->close("main"), std::nullopt);
  EXPECT_TRUE(gui_->exists("main"));
  tray->set_waiting(3);
  // The count set on the tray shows in the item's text: 3 gives "(3 waiting)".
  EXPECT_EQ(tray->items()[1].text, "Approve Headset (3 waiting)…");

  // Quitting from the menu marks the quit and ends the loop with status 0.
  QUIT_FROM_MENU = false;
  // Posted before run(), which blocks until the loop ends; the action then runs inside the loop.
  shell_.post([this] { gui_->menuAction("quit"); });
  EXPECT_EQ(shell_.run(), 0);
  EXPECT_TRUE(QUIT_FROM_MENU.load());
}

TEST_F(GtkShellTest, DroppedFilesBecomePacksAndTheViewersEndCompletesAMenuQuit) {
  auto tray = std::make_shared<tray::Tray>(std::vector<std::string>{"ombrel-desktop-service"}, false);
  std::string error;
  ASSERT_TRUE(gui_->build(tray, error)) << error;
  WindowSpec spec;
  spec.title = "viewer";
  spec.page = "/casting/index.html";
  ASSERT_EQ(gui_->build("viewer", spec), std::nullopt);

  // Files dropped on the viewer add packs and leave the main window's page alone.
  std::string before = gui_->address("main");
  gui_->filesDropped("viewer", {"/tmp/a.ombrel", "/tmp/b folder"});
  // Read straight after the drop without turning the loop, so pack_add must have run before
  // filesDropped returned.
  EXPECT_EQ(probes_->get("dropped"), ipc::Json::array({"/tmp/a.ombrel", "/tmp/b folder"}));
  EXPECT_EQ(gui_->address("main"), before);
  // On the main window they also open the Customize tool page.
  gui_->filesDropped("main", {"/tmp/c.png"});
  // With no action the address ends after the tool name and has no "&action=" part.
  EXPECT_EQ(gui_->address("main"), "ombrel://app/classic.html?tool=customize");

  // A quit from the menu that waits for the viewer ends when the viewer goes.
  std::vector<std::string> heard;
  auto id = ipc::events().subscribe("main", [&](const std::string& name, const ipc::Json& payload) {
    heard.push_back(name + " " + payload.dump());
  });
  // Set by hand to stand for a menu quit already under way. Closing the viewer then has to end the
  // loop, or run() below would not return.
  QUIT_FROM_MENU = true;
  shell_.post([this] { (void)gui_->close("viewer"); });
  EXPECT_EQ(shell_.run(), 0);
  // The subscriber writes to heard by reference, so it must be removed before heard goes out of
  // scope.
  ipc::events().unsubscribe(id);
  EXPECT_FALSE(gui_->exists("viewer"));
  // Comparing the whole list also proves that "main" got this one event and no other.
  EXPECT_EQ(heard, std::vector<std::string>{R"(viewer-closed {"docked":false,"ghost":false,"paused":true})"});
  // Put back so that a later test in the same process does not start with a quit pending.
  QUIT_FROM_MENU = false;
}

// Needs no fixture, so it runs even where Xvfb is absent.
TEST(ToolAddress, ResolvesAgainstTheCurrentPage) {
  struct Case {
    std::string current, page, action;
    std::optional<std::string> address;
  };
  // Scheme, host and port come from the current address, while its path and query are replaced:
  // "/settings/index.html?x=1" leaves no trace. In "a b&c" the space becomes "+" and the "&"
  // becomes "%26", so the name stays one query value.
  std::vector<Case> cases = {
      {"ombrel://app/", "status", "", "ombrel://app/classic.html?tool=status"},
      {"ombrel://app/settings/index.html?x=1", "customize", "", "ombrel://app/classic.html?tool=customize"},
      {"http://127.0.0.1:4000/classic.html?tool=x", "viewer", "start-ghost",
       "http://127.0.0.1:4000/classic.html?tool=viewer&action=start-ghost"},
      {"ombrel://app/", "a b&c", "", "ombrel://app/classic.html?tool=a+b%26c"},
      {"not an address", "status", "", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(tool_address(c.current, c.page, c.action, error), c.address) << c.current;
    if (!c.address) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace ombrel_desktop::macos
