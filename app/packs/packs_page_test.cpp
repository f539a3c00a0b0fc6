// The pack pages in headless Chromium on the running app's tool page: a
// catalog card becomes an offer, the offer is installed on the simulated
// headset through the real service, and the headset's packs can be removed.
#include "app/packs/process_fixture.hpp"
#include "tests/support/browser_harness.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

using ombrel::testing::BrowserHarness;

class PackPages : public PacksWithService {
 protected:
  void SetUp() override {
    if (auto what = BrowserHarness::missing(); !what.empty()) GTEST_SKIP() << what;
    PacksWithService::SetUp();
  }
  std::string page(const std::string& tool) {
    return "http://127.0.0.1:" + std::to_string(desktop_.address.port) + "/classic.html?tool=" + tool + "&token=" + desktop_.address.token;
  }
  static bool until(BrowserHarness& browser, const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] {
      try {
        return browser.evaluate(expression) == true;
      } catch (const std::exception&) {
        return false;
      }
    }, timeout);
  }
  static std::string text(BrowserHarness& browser, const std::string& selector) {
    auto value = browser.evaluate("(document.querySelector(" + Json(selector).dump() + ") || {}).textContent || ''");
    return value.is_string() ? value.get<std::string>() : "";
  }
};

TEST_F(PackPages, ACatalogCardIsOfferedInstalledAndShownOnTheHeadset) {
  std::string pack(300000, 'p');
  const std::string sha = sha256_hex(pack);
  catalog_->route("/catalog/packs/forest-night.ombrel", {200, pack});
  catalog_->route("/catalog/index.json",
                  {200, Json{{"version", 1},
                             {"items", {{{"slug", "forest"},
                                         {"name", "Forest <b>Night</b>"},
                                         {"type", "background"},
                                         {"description", "Tall trees"},
                                         {"thumbnail", "media/forest.webp"},
                                         {"pack", {{"url", "packs/forest-night.ombrel"}, {"bytes", pack.size()}, {"sha256", sha}}}}}}}
                            .dump()});
  const std::string host = "127.0.0.1:" + std::to_string(catalog_->port());
  // The headset lists one pack it already has.
  Headset headset(*this, R"({"device":"Quest 3","values":{"background":"night"},"schema":{"pages":[{"sections":[{"items":[
      {"type":"packs","packs":[{"id":"city.rome","name":"Rome","version":"2.0","items":["background:rome"],"bytes":2500000}]}]}]}]}})");
  ASSERT_TRUE(eventually([&] { return call("packs")["connected"] == true; }, 15s));

  BrowserHarness browser;
  browser.open(page("catalog"));
  ASSERT_TRUE(until(browser, "document.querySelectorAll('#page-catalog .pack-card').length === 1")) << browser.consoleText();
  EXPECT_EQ("Forest <b>Night</b>", text(browser, "#page-catalog .pack-card .name"));
  EXPECT_EQ("1 pack", text(browser, "#page-catalog p.note"));
  EXPECT_EQ("300 KB", text(browser, "#page-catalog .pack-card .sub:last-of-type"));
  // The search keeps what matches every word.
  browser.fill("#page-catalog input[type=search]", "tall forest");
  ASSERT_TRUE(until(browser, "document.querySelectorAll('#page-catalog .pack-card').length === 1"));
  browser.fill("#page-catalog input[type=search]", "desert");
  ASSERT_TRUE(until(browser, "document.querySelector('#page-catalog p.note').textContent === 'No packs match your search.'"));
  browser.fill("#page-catalog input[type=search]", "");
  ASSERT_TRUE(until(browser, "document.querySelectorAll('#page-catalog .pack-card').length === 1"));

  // "Install…" makes an offer; the new offer brings up Customize.
  browser.click("#page-catalog .pack-card button.primary");
  ASSERT_TRUE(until(browser, "!document.querySelector('#page-customize').hidden && "
                             "document.querySelectorAll('#page-customize .offer').length === 1"))
      << browser.consoleText();
  EXPECT_EQ("Install Forest <b>Night</b> from " + host + " on the headset?", text(browser, "#page-customize .offer h2"));
  EXPECT_EQ(false, browser.evaluate("document.querySelector('#page-customize .offer b') !== null"));
  EXPECT_EQ("Quest 3 connected", text(browser, "#page-customize header .pill"));

  browser.click("#page-customize .offer button.primary");
  auto received = headset.receivePack();
  ASSERT_TRUE(received) << desktop_.app->stderrText();
  EXPECT_EQ(pack, received->second);
  headset.send(kPackResult, received->first.id, R"({"ok":true,"items":["background:forest"]})");
  ASSERT_TRUE(until(browser, "[...document.querySelectorAll('#page-customize .job .sub')].some(s => s.textContent === "
                             "'forest-night 1.0 is on the Quest: pick its item in Customization. (from " + host + ")')"))
      << text(browser, "#page-customize .jobs");
  EXPECT_EQ("forest-night 1.0", text(browser, "#page-customize .job .name"));

  // The headset's own list, and a removal confirmed by a second press.
  EXPECT_EQ("Rome 2.0", text(browser, "#page-customize .installed-pack .name"));
  EXPECT_EQ("Background · rome · 2.5 MB", text(browser, "#page-customize .installed-pack .sub"));
  browser.click("#page-customize .installed-pack button");
  EXPECT_EQ("Confirm Remove", text(browser, "#page-customize .installed-pack button"));
  browser.click("#page-customize .installed-pack button");
  auto remove = headset.main.waitFor(kPackRemove, 10s);
  ASSERT_TRUE(remove);
  EXPECT_EQ(R"({"pack":"city.rome"})", remove->text());
  ASSERT_TRUE(until(browser, "document.querySelector('#page-customize > p.message:last-child').textContent === "
                             "'Removing Rome from the headset\u2026'"))
      << browser.evaluate("[...document.querySelectorAll('#page-customize .message')].map(m => m.textContent)");
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing

namespace ombrel_desktop::packs::testing {
namespace {

// The file panel answers with one pack folder; the builder logs its runs.
class LinkedFolderPage : public PackPages {
 protected:
  LinkedFolderPage() {
    folder_ = fs::path(desktop_.home.path()) / "Forest";
    fs::create_directories(folder_);
    std::ofstream(folder_ / "manifest.json") << "{}";
    desktop_.extraEnvironment = {{"OMBREL_DESKTOP_PICK", folder_.string()},
                                 {"FAKE_PACK_BUILDER_LOG", (fs::path(desktop_.home.path()) / "builds.log").string()}};
  }
  size_t builds() {
    std::ifstream in(fs::path(desktop_.home.path()) / "builds.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path folder_;
};

TEST_F(LinkedFolderPage, ALinkedFolderIsSentAndSentAgainOnceAfterItsFilesSettle) {
  Headset headset(*this);
  ASSERT_TRUE(eventually([&] { return call("packs")["connected"] == true; }, 15s));
  BrowserHarness browser;
  browser.open(page("customize"));
  ASSERT_TRUE(until(browser, "[...document.querySelectorAll('#page-customize button')].some(b => b.textContent === 'Link folder…')"));
  browser.evaluate("[...document.querySelectorAll('#page-customize button')].find(b => b.textContent === 'Link folder…').click()");
  ASSERT_TRUE(until(browser, "document.querySelector('#page-customize > p.message:last-child').textContent === "
                             "\"Folder linked: it's checked and sent now, and again whenever its files change.\""))
      << browser.consoleText();
  ASSERT_TRUE(until(browser, "document.querySelector('#page-customize .link .name')?.textContent === 'Forest'"));

  auto first = headset.receivePack();
  ASSERT_TRUE(first) << desktop_.app->stderrText();
  EXPECT_EQ("Forest.ombrel", Json::parse(first->first.text())["name"]);
  headset.send(kPackResult, first->first.id, R"({"ok":true})");
  ASSERT_TRUE(until(browser, "[...document.querySelectorAll('#page-customize .link .sub')].some(s => s.textContent === "
                             "'Forest 1.0 is on the Quest.')"));

  // Two writes 0.3 s apart: one more build once the folder has been still.
  std::ofstream(folder_ / "sky.png") << "one";
  std::this_thread::sleep_for(300ms);
  std::ofstream(folder_ / "sky.png") << "two, longer";
  auto second = headset.receivePack();
  ASSERT_TRUE(second) << desktop_.app->stderrText();
  EXPECT_NE(first->second, second->second);
  headset.send(kPackResult, second->first.id, R"({"ok":true})");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(2u, builds());

  browser.evaluate("[...document.querySelectorAll('#page-customize .link button')].find(b => b.textContent === 'Unlink').click()");
  ASSERT_TRUE(until(browser, "document.querySelector('#page-customize > p.message:last-child').textContent === "
                             "'Stopped watching Forest.'"));
  EXPECT_TRUE(call("packs")["links"].empty());
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
