// The settings window in headless Chromium against the running app and its
// real service: a change made on a page reaches the simulated headset as
// settingsSet, and names from the headset are shown as text.
#include "app/core/page_test_support.hpp"

namespace ombrel_desktop {
namespace {

using namespace testing;

class SettingsPage : public AppPage {};

TEST_F(SettingsPage, AChangeReachesTheHeadsetAndItsNamesStayText) {
  Headset headset(desktop_.linkPort, desktop_.configuration);
  const std::string hostile = "<img src=x onerror=window.hacked=1>";
  Json pack = {{"id", "quest.pack.sky"}, {"name", hostile}};
  Json option = {{"value", "pack:quest.pack.sky/dawn"}, {"label", hostile}};
  Json items = Json::array({Json{{"type", "packs"}, {"packs", Json::array({pack})}},
                            Json{{"type", "choice"}, {"key", "background"}, {"options", Json::array({option})}}});
  Json schema = {{"version", 1},
                 {"pages", Json::array({Json{{"id", "customization"}, {"title", "Customization"},
                                             {"sections", Json::array({Json{{"items", items}}})}}})}};
  headset.send(kSettingsState, Json{{"device", "Quest 3"}, {"values", {{"terminal_theme", "mac"}, {"environment_mode", "immersive"}}},
                                    {"schema", schema}}.dump());
  BrowserHarness browser;
  browser.open(page("/settings/index.html"));
  // The window opens on General.
  ASSERT_TRUE(eventually([&] { return browser.evaluate("document.getElementById('pane-title').textContent") == "General"; }, 15s))
      << browser.consoleText();

  browser.click(".settings-nav button[data-page='appearance']");
  ASSERT_TRUE(eventually([&] {
    return browser.evaluate("document.querySelector('.peer-label') ? document.querySelector('.peer-label').textContent : ''") ==
           "Quest 3 connected";
  }, 15s)) << browser.consoleText();
  browser.click(".setting[data-key='terminal_theme'] button[data-value='nord']");
  auto edit = headset.main.waitFor(kSettingsSet, 10s);
  ASSERT_TRUE(edit) << browser.consoleText();
  EXPECT_EQ(edit->text(), R"({"values":{"terminal_theme":"nord"}})");

  // The headset's pack names are text: no element is made of them.
  browser.click(".settings-nav button[data-page='workspace']");
  ASSERT_TRUE(eventually([&] {
    return browser.evaluate("Array.from(document.querySelectorAll('.choice-pack')).map((e) => e.textContent).join()") == hostile;
  }, 10s)) << browser.consoleText();
  // (The one image is the built-in background's preview.)
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('#pane img')).map((i) => i.closest('button').dataset.value).join()"),
            "night-observatory");
  EXPECT_EQ(browser.evaluate("window.hacked === undefined"), true);

  // Search keeps matching pages; back returns to the page before.
  browser.fill(".settings-search", "ghost");
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('.settings-nav .nav')).map((e) => e.dataset.page).join()"),
            "viewer");
  browser.fill(".settings-search", "zzz");
  EXPECT_EQ(browser.evaluate("document.querySelector('.no-match').textContent"), "No matching pages");
  browser.click("#back");
  EXPECT_EQ(browser.evaluate("document.getElementById('pane-title').textContent"), "Themes");
}

}  // namespace
}  // namespace ombrel_desktop

namespace ombrel_desktop {
namespace {

using namespace testing;

class SettingsSchema : public AppPage {};

// The shared settings module's rules, run in the page as the windows run them.
TEST_F(SettingsSchema, PagesFollowTheFlagsAndEditsFollowTheRules) {
  BrowserHarness browser;
  browser.open(page("/settings/index.html"));
  auto run = [&](const std::string& body) {
    return browser.evaluate("import('/settings/settings.js').then((s) => { " + body + " })");
  };
  // Without cloud AI: no AI tab, and the rings offer none of its actions.
  auto noAi = run(R"(const pages = s.desktopSettings(null, { allowCloudAi: false }).pages;
    const c = pages.find((p) => p.id === 'customization');
    const rings = c.sections.flatMap((x) => x.items).filter((i) => i.type === 'quick_inputs');
    return { tabs: c.tabs.map((t) => t.id), ai: c.sections.some((x) => x.tab === 'Ai'),
             offered: rings.flatMap((r) => r.options.map((o) => o.value)).filter((v) => ['configure_ai', 'claude_code', 'codex'].includes(v)) };)");
  EXPECT_EQ(noAi, (Json{{"ai", false}, {"offered", Json::array()}, {"tabs", {"Pointer", "TextMic", "PrimaryMenu", "SecondaryMenu", "Packs"}}}));
  // Without extensions or Wispr Flow: no wispr-flow recognizer; without full-view capture: no screenshot question.
  auto flags = run(R"(const keys = (o) => s.desktopSettings(null, o).pages.flatMap((p) => p.sections.flatMap((x) => x.items));
    const recognizers = (o) => keys(o).find((i) => i.key === 'speech_recognizer').options.map((x) => x.value);
    return { plain: recognizers({}), wispr: recognizers({ allowWisprFlow: true }),
             noCapture: keys({ allowFullViewCapture: false }).some((i) => i.key === 'ask_screenshot_permission') };)");
  EXPECT_EQ(flags, (Json{{"noCapture", false}, {"plain", {"desktop-local", "quest-local"}}, {"wispr", {"desktop-local", "wispr-flow", "quest-local"}}}));
  // Quick actions swap; typed numbers are digits only, snapped; the full-room control.
  auto edits = run(R"(const cols = { min: 40, max: 200, step: 1 };
    const distance = { min: 0.25, max: 25, step: 0.25 };
    return {
      swap: s.chooseRingAction(['add_terminal', '', '', '', '', '', 'screenshot', ''], 0, 'screenshot'),
      unknownRing: s.chooseRingAction('nonsense', 2, 'escape'),
      typed: [s.typedNumber(cols, '130'), s.typedNumber(cols, '12a'), s.typedNumber(cols, '9'), s.typedNumber(cols, ' 250 ')],
      snapped: s.snap({ min: 0.1, max: 1, step: 0.05 }, 0.4321),
      fromFullRoom: s.fullRoomChange(distance, { values: { environment_mode: 'passthrough', passthrough_distance_m: 25 } }),
      toFullRoom: s.fullRoomChange(distance, { values: { environment_mode: 'selective-passthrough', passthrough_distance_m: 3 } }),
      dragged: [s.passthroughDistanceChange(distance, 2.5), s.passthroughDistanceChange(distance, 25)],
      order: s.sidebarPages([{ id: 'later' }, { id: 'keyboard' }, { id: 'status' }, { id: 'viewer' }]).map((p) => p.id),
    };)");
  EXPECT_EQ(edits["swap"], Json({"screenshot", "", "", "", "", "", "add_terminal", ""}));
  EXPECT_EQ(edits["unknownRing"], Json({"", "", "escape", "", "", "", "", ""}));
  EXPECT_EQ(edits["typed"], Json({130, nullptr, 40, 200}));
  EXPECT_EQ(edits["snapped"], 0.45);
  EXPECT_EQ(edits["fromFullRoom"], (Json{{"environment_mode", "selective-passthrough"}, {"passthrough_distance_m", 24.75}}));
  EXPECT_EQ(edits["toFullRoom"], (Json{{"environment_mode", "passthrough"}}));
  EXPECT_EQ(edits["dragged"], Json::array({Json{{"environment_mode", "selective-passthrough"}, {"passthrough_distance_m", 2.5}},
                                            Json{{"environment_mode", "passthrough"}}}));
  EXPECT_EQ(edits["order"], Json({"status", "viewer", "keyboard", "later"}));
}

}  // namespace
}  // namespace ombrel_desktop
