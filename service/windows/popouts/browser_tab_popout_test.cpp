// Browser tabs read from scripted element trees: the hit walk, the page a
// window shows, bringing a tab forward, its close control, and the handoff's
// claim; web addresses and their normal form.
#include "service/windows/popouts/browser_tab_popout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "service/windows/popouts/browser_tab_url.hpp"
#include "service/windows/popouts/scripted_tree.hpp"

using namespace ombrel::popouts;
using nlohmann::json;

namespace {

constexpr int32_t kPid = 4242;
const Box kWindow{100, 50, 800, 600};

TEST(BrowserTabURL, NormalFormAndRefusals) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://example.com:8080/a?b=1#c", "http://example.com:8080/a?b=1#c"},
      {"http://Docs.Example.org:80/Path", "http://docs.example.org/Path"},
      {"https://example.com:444/", "https://example.com:444/"},
      {"https://example.com/?q", "https://example.com/?q"},
      {"ftp://example.com/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://user:secret@example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expected, BrowserTabURL::parse(text)) << text;
}

// A browser window: a tab strip with two tabs (the second selected), each
// with a close button, a toolbar button, and the page of the selected tab.
json browser(const json& tabs, const json& page) {
  return {{"role", "AXApplication"},
          {"children",
           {{{"name", "window"},
             {"role", "AXWindow"},
             {"frame", {100, 50, 800, 600}},
             {"children",
              {{{"name", "strip"}, {"role", "AXTabGroup"}, {"frame", {100, 50, 700, 40}}, {"children", tabs}},
               {{"name", "toolbar-button"}, {"role", "AXButton"}, {"frame", {800, 50, 100, 40}}},
               page}}}}}};
}

json tab(const std::string& name, double x, const json& extra = json::object()) {
  json t = {{"name", name},
            {"role", "AXRadioButton"},
            {"title", name == "first" ? "First page" : "Second page"},
            {"frame", {x, 50, 200, 40}},
            {"actions", {"AXPress"}},
            {"children",
             {{{"name", name + "-icon"}, {"role", "AXImage"}, {"frame", {x, 55, 20, 30}}},
              {{"name", name + "-close"},
               {"role", "AXButton"},
               {"description", "Close tab"},
               {"actions", {"AXPress"}},
               {"frame", {x + 170, 55, 20, 30}}}}}};
  t.update(extra);
  return t;
}

json webArea(const std::string& url) {
  return {{"name", "page"}, {"role", "AXWebArea"}, {"url", url}, {"frame", {100, 90, 800, 560}}};
}

struct Browser {
  std::shared_ptr<ScriptedAccessibility> accessibility = std::make_shared<ScriptedAccessibility>();
  std::shared_ptr<ScriptedTree> tree;
  explicit Browser(const json& app) : tree(std::make_shared<ScriptedTree>(app)) {
    accessibility->add(kPid, "org.example.browser", tree);
  }
  std::optional<BrowserTabPopout> hit(double x, double y) {
    return BrowserTabPopout::hit(accessibility, {x, y}, kPid, kWindow, "org.example.browser");
  }
};

TEST(BrowserTabPopout, HitWalkFindsTabsAndRefusesControlsAndPages) {
  json tabs = {tab("first", 100, {{"selected", false}}), tab("second", 300, {{"selected", true}})};
  struct Case {
    const char* what;
    json app;
    Point point;
    std::optional<std::string> tab;  // name of the expected tab
  };
  json strip = browser(tabs, webArea("https://example.com/"));
  json noGroup = strip;
  noGroup["children"][0]["children"][0]["role"] = "AXGroup";
  json tabRoles = strip;
  tabRoles["children"][0]["children"][0]["children"][0]["role"] = "AXTab";
  json listed = strip;  // plain buttons that the strip lists as its tabs
  listed["children"][0]["children"][0]["role"] = "AXGroup";
  listed["children"][0]["children"][0]["tabs"] = {"first", "second"};
  for (auto& t : listed["children"][0]["children"][0]["children"]) t["role"] = "AXButton";
  const std::vector<Case> cases = {
      {"label of a radio-button tab inside a tab group", strip, {150, 70}, "first"},
      {"icon inside the tab", strip, {110, 60}, "first"},
      {"close button inside the tab", strip, {275, 60}, std::nullopt},
      {"toolbar button", strip, {850, 60}, std::nullopt},
      {"page content", strip, {400, 300}, std::nullopt},
      {"radio button without a tab group above it", noGroup, {150, 70}, std::nullopt},
      {"a tab role needs no group", tabRoles, {150, 70}, "first"},
      {"buttons listed as the parent's tabs", listed, {150, 70}, "first"},
      {"outside the window", strip, {20, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    Browser b(c.app);
    auto hit = b.hit(c.point.x, c.point.y);
    ASSERT_EQ(c.tab.has_value(), hit.has_value()) << c.what;
    if (!hit) continue;
    EXPECT_TRUE(hit->tab->same(*(*b.tree)[*c.tab])) << c.what;
    EXPECT_TRUE(hit->window->same(*(*b.tree)["window"])) << c.what;
    EXPECT_EQ("First page", hit->title) << c.what;
    EXPECT_EQ(kPid, hit->pid);
    EXPECT_EQ(0.15, b.tree->application()->timeout());
  }
}

TEST(BrowserTabPopout, HitNeedsTrustAndTheMatchingWindow) {
  json tabs = {tab("first", 100), tab("second", 300)};
  Browser b(browser(tabs, webArea("https://example.com/")));
  b.accessibility->setTrusted(false);
  EXPECT_FALSE(b.hit(150, 70));
  b.accessibility->setTrusted(true);
  EXPECT_FALSE(BrowserTabPopout::hit(b.accessibility, {150, 70}, kPid, Box{100, 50, 790, 600}, "x"));
  EXPECT_TRUE(BrowserTabPopout::hit(b.accessibility, {150, 70}, kPid, Box{100.5, 49.2, 800.9, 600}, "x"));
}

TEST(BrowserTabPopout, TitleFallsBackToDescriptionThenAName) {
  json tabs = {tab("first", 100, {{"title", "  "}, {"description", "\nDescribed\n"}}),
               tab("second", 300, {{"title", ""}})};
  Browser b(browser(tabs, webArea("https://example.com/")));
  EXPECT_EQ("Described", b.hit(150, 70)->title);
  EXPECT_EQ("Browser tab", b.hit(350, 70)->title);
}

TEST(BrowserTabPopout, TitleIsTheTabsOwnLabelNotItsTooltip) {
  // Chromium names a tab by its tooltip; its label holds the title alone.
  auto labelled = [](const std::string& name, double x, const std::string& tooltip, const json& label) {
    json t = tab(name, x, {{"title", tooltip}});
    t["children"].push_back(label);
    return t;
  };
  json inGroup = {{"role", "AXGroup"}, {"children", {{{"role", "AXStaticText"}, {"title", "Nested docs"}}}}};
  json tabs = {labelled("first", 100, "Docs - Memory usage - 23.3 MB", {{"role", "AXStaticText"}, {"title", "Docs"}}),
               labelled("second", 300, "Nested docs - Audio playing", inGroup),
               labelled("third", 500, "Mail - Memory usage - 12 MB", {{"role", "AXStaticText"}, {"title", "Other"}})};
  Browser b(browser(tabs, webArea("https://example.com/")));
  EXPECT_EQ("Docs", b.hit(150, 70)->title);
  EXPECT_EQ("Nested docs", b.hit(350, 70)->title);
  EXPECT_EQ("Mail - Memory usage - 12 MB", b.hit(550, 70)->title) << "a label that does not start the name is not the tab's";
}

TEST(BrowserTabPopout, DocumentOfAWindow) {
  auto area = [](const std::string& url, double w, double h) {
    return json{{"role", "AXWebArea"}, {"url", url}, {"frame", {0, 0, w, h}}};
  };
  auto window = [](const json& children, std::optional<std::string> document = std::nullopt) {
    json w = {{"role", "AXApplication"},
              {"children", json::array({json{{"name", "w"}, {"role", "AXWindow"}, {"children", json::array({json{{"role", "AXGroup"}, {"children", children}}})}}})}};
    if (document) w["children"][0]["document"] = *document;
    return w;
  };
  struct Case {
    const char* what;
    json app;
    std::optional<std::string> url;
    bool withArea;
  };
  const std::vector<Case> cases = {
      {"two equal areas, two addresses", window(json::array({area("https://a.example/", 10, 10), area("https://b.example/", 10, 10)})),
       std::nullopt, false},
      {"the larger area wins", window(json::array({area("https://a.example/", 10, 10), area("https://b.example/", 20, 10)})),
       "https://b.example/", true},
      {"the window's address names the area",
       window(json::array({area("https://a.example/", 10, 10), area("https://b.example/", 20, 10)}), "https://a.example"),
       "https://a.example/", true},
      {"the window's address matches no area", window(json::array({area("https://a.example/", 10, 10)}), "https://c.example/"),
       std::nullopt, false},
      {"no area: the window's address", window(json::array({json{{"role", "AXGroup"}}}), "HTTPS://C.example"), "https://c.example/", false},
      {"an area without a web address is skipped",
       window(json::array({area("about:blank", 50, 50), area("https://a.example/x", 10, 10)})), "https://a.example/x", true},
      {"nothing at all", window(json::array({json{{"role", "AXGroup"}}})), std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScriptedTree tree(c.app);
    auto d = BrowserTabPopout::document(tree["w"]);
    EXPECT_EQ(c.url, d ? std::optional(d->url) : std::nullopt) << c.what;
    if (d) {
      EXPECT_EQ(c.withArea, d->webArea != nullptr) << c.what;
    }
  }
  // Six levels deep is found, seven is not.
  json deep = {{"role", "AXWebArea"}, {"url", "https://deep.example/"}};
  for (int i = 0; i < 5; ++i) deep = {{"role", "AXGroup"}, {"children", json::array({deep})}};
  ScriptedTree six(json{{"children", {{{"name", "w"}, {"role", "AXWindow"}, {"children", json::array({deep})}}}}});
  EXPECT_TRUE(BrowserTabPopout::document(six["w"]));
  ScriptedTree seven(json{{"children", {{{"name", "w"}, {"role", "AXWindow"}, {"children", {{{"children", json::array({deep})}}}}}}}});
  EXPECT_FALSE(BrowserTabPopout::document(seven["w"]));
}

TEST(BrowserTabPopout, CloseControl) {
  auto find = [](const json& children, const json& extra = json::object()) {
    json t = {{"name", "t"}, {"role", "AXTab"}, {"children", children}};
    t.update(extra);
    ScriptedTree tree(json{{"children", {{{"role", "AXWindow"}, {"children", json::array({t})}}}}});
    BrowserTabPopout p;
    p.tab = tree["t"];
    auto b = p.closeButton();
    return b ? text(b, "AXTitle").value_or(text(b, "AXIdentifier").value_or("?")) : std::string("none");
  };
  auto button = [](json extra) {
    json b = {{"role", "AXButton"}, {"actions", {"AXPress"}}};
    b.update(extra);
    return b;
  };
  EXPECT_EQ("x", find(json::array({button({{"title", "x"}, {"help", "Close Tab (Ctrl+W)"}})})));
  EXPECT_EQ("Close", find(json::array({button({{"title", "Close"}})})));
  EXPECT_EQ("tab-close-button", find(json::array({button({{"identifier", "tab-close-button"}})})));
  EXPECT_EQ("none", find(json::array({button({{"title", "Close window"}})})));
  EXPECT_EQ("none", find(json::array({button({{"title", "Close"}, {"actions", json::array()}})})));
  EXPECT_EQ("inner", find(json::array({json{{"role", "AXGroup"}, {"children", json::array({button({{"title", "inner"}, {"description", "close tab"}})})}}})));
  EXPECT_EQ("none", find(json::array({json{{"role", "AXList"}, {"children", json::array({button({{"title", "Close"}})})}}})));
  ScriptedTree tree(json{{"children",
                      {{{"role", "AXWindow"},
                        {"children",
                         {{{"name", "t"}, {"role", "AXTab"}, {"close_button", "c"}},
                          {{"name", "c"}, {"role", "AXButton"}, {"title", "attribute"}, {"actions", {"AXPress"}}}}}}}}});
  BrowserTabPopout p;
  p.tab = tree["t"];
  EXPECT_EQ("attribute", text(p.closeButton(), "AXTitle"));
}

// A browser whose tabs switch the page when pressed.
struct Switching : Browser {
  explicit Switching(const json& app) : Browser(app) {}
  void switchOnPress(const std::string& name, const std::string& url) {
    (*tree)[name]->onPerform = [this, name, url](ScriptedElement&, std::string_view action) {
      if (action != "AXPress") return false;
      for (auto t : {"first", "second"}) (*tree)[t]->set("AXSelected", std::string(t) == name);
      (*tree)["page"]->set("AXURL", UrlValue{url});
      return true;
    };
  }
};

TEST(BrowserTabPopout, PrepareBringsTheTabForwardAndWaitsForItsPage) {
  json tabs = {tab("first", 100, {{"selected", false}}), tab("second", 300, {{"selected", true}})};
  {
    Switching b(browser(tabs, webArea("https://second.example/")));
    b.switchOnPress("first", "https://first.example/");
    auto hit = b.hit(150, 70);
    ASSERT_TRUE(hit);
    auto source = hit->prepare();
    ASSERT_TRUE(source);
    EXPECT_EQ("https://first.example/", source->url);
    EXPECT_EQ(std::vector<std::string>{"AXPress"}, (*b.tree)["first"]->performed());
    EXPECT_TRUE(hit->matches("https://first.example/"));
    EXPECT_FALSE(hit->matches("https://second.example/"));
    // Another tab comes forward: it is no longer the tab that was popped out.
    b.switchOnPress("second", "https://second.example/");
    (*b.tree)["second"]->perform("AXPress");
    EXPECT_FALSE(hit->matches("https://first.example/"));
  }
  {
    // Same address before and after, and the page cannot be told apart: it never switched.
    Switching b(browser(tabs, webArea("https://same.example/")));
    b.switchOnPress("first", "https://same.example/");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(b.hit(150, 70)->prepare());
    EXPECT_GE(std::chrono::steady_clock::now() - started, BrowserTabPopout::kWait);
  }
  {
    // The selected tab's page is shown, but nothing can close the tab.
    json closeless = {tab("first", 100, {{"selected", true}, {"children", json::array()}})};
    Browser b(browser(closeless, webArea("https://first.example/")));
    EXPECT_FALSE(b.hit(150, 70)->prepare());
    // With a close action it can.
    (*b.tree)["first"]->setActions({"AXPress", "AXClose"});
    EXPECT_EQ("https://first.example/", b.hit(150, 70)->prepare()->url);
  }
  {
    // The browser quits while the popout waits; a stop request ends it too.
    Switching b(browser(tabs, webArea("https://same.example/")));
    auto hit = b.hit(150, 70);
    std::atomic<std::chrono::steady_clock::time_point> quitAt{};
    std::thread quit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      quitAt = std::chrono::steady_clock::now();
      b.accessibility->quit(kPid);
    });
    EXPECT_FALSE(hit->prepare());
    // Sooner after the quit than the wait's own 2 s from the start.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt.load(), std::chrono::milliseconds(1200));
    quit.join();
    Switching c(browser(tabs, webArea("https://same.example/")));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(c.hit(150, 70)->prepare(stop.get_token()));
  }
}

TEST(BrowserTabHandoff, ClaimNeedsTheExactTokenInTime) {
  using Handoff = BrowserTabHandoff<std::string>;
  auto now = std::chrono::steady_clock::now();
  std::map<uint32_t, Handoff> handoffs;
  handoffs[7] = Handoff{"0f8fad5b-d9cb-469f-a165-70867728950e", "source", now + Handoff::kLifetime};
  EXPECT_FALSE(Handoff::claim(handoffs, 7, "0F8FAD5B-D9CB-469F-A165-70867728950E", now));
  EXPECT_FALSE(Handoff::claim(handoffs, 8, "0f8fad5b-d9cb-469f-a165-70867728950e", now));
  EXPECT_FALSE(Handoff::claim(handoffs, 7, "0f8fad5b-d9cb-469f-a165-70867728950e", now + Handoff::kLifetime));
  EXPECT_EQ(1u, handoffs.size());
  EXPECT_EQ("source", Handoff::claim(handoffs, 7, "0f8fad5b-d9cb-469f-a165-70867728950e", now + std::chrono::seconds(9)));
  EXPECT_TRUE(handoffs.empty());
  EXPECT_FALSE(Handoff::claim(handoffs, 7, "0f8fad5b-d9cb-469f-a165-70867728950e", now));
}

}  // namespace
