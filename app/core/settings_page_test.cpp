// The settings window in headless Chromium against the running app and its
// real service: a change made on a page reaches the simulated headset as
// settingsSet, and names from the headset are shown as text.
#include "app/core/page_test_support.hpp"

namespace ombrel_desktop {
namespace {

using namespace testing;

class SettingsPage : public AppPage {};

TEST_F(SettingsPage, AChangeReachesTheHeadsetAndItsNamesStayText) {
  Headset headset(linkPort_, configuration_);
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
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#pane img').length"), 0);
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
