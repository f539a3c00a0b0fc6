// Orca chats under a press, read from scripted element trees shaped like the
// web content Orca publishes: terminal tabs in a tab strip and agent rows of
// the sidebar.
#include "service/windows/popouts/orca_tab_popout.hpp"

#include <gtest/gtest.h>

#include "service/windows/popouts/scripted_tree.hpp"

using namespace ombrel::popouts;
using nlohmann::json;

namespace {

constexpr int32_t kPid = 777;

// Members of extra are merged last, so they add to the node, as a role or DOM identifier does, or
// replace what it already has.
json node(const std::string& name, std::vector<std::string> classes, std::array<double, 4> frame,
          json children = json::array(), json extra = json::object()) {
  json n = {{"name", name}, {"classes", classes}, {"frame", frame}, {"children", children}};
  n.update(extra);
  return n;
}
// A static text element, the one role from which titles are read.
json label(const std::string& text, std::array<double, 4> frame) {
  return {{"role", "AXStaticText"}, {"value", text}, {"frame", frame}};
}

// An Orca window: a terminal tab strip with "build" (active) and "tests", the
// second with a close button; a sidebar with a normal and a compact agent row.
json orca() {
  // Each tab tests another way to a title: a label element with padded text that must come out as
  // "build", a label beside a button, text directly in the tab, and no text at all. They lie side
  // by side, so the x of a press picks the tab.
  json strip = node(
      "strip", {"flex", "terminal-tab-strip"}, {0, 0, 600, 30},
      json::array(
          {node("build", {"bg-tab-active"}, {0, 0, 200, 30},
                json::array({node("build-label", {"tab-label"}, {10, 5, 100, 20},
                                  json::array({label("  build\n", {10, 5, 100, 20})}))})),
           node("tests", {"bg-tab-inactive"}, {200, 0, 200, 30},
                json::array({node("tests-label", {"tab-label"}, {210, 5, 100, 20},
                                  json::array({label("tests", {210, 5, 100, 20})})),
                             node("tests-close", {}, {370, 5, 20, 20}, json::array(), {{"role", "AXButton"}})})),
           node("bare", {"bg-tab-inactive"}, {400, 0, 100, 30},
                json::array({label("bare tab", {400, 0, 50, 30})})),
           node("empty", {"bg-tab-inactive"}, {500, 0, 100, 30})}));
  // The identifier sits on the option around each row, so walk has to climb past the row to reach
  // it. The first decodes to "repo:local|abc::main" and the second to "local|def::dev"; the third
  // lacks the prefix and names no worktree.
  json rows = node(
      "rows", {"sidebar"}, {0, 100, 300, 400},
      json::array(
          {node("option-1", {}, {0, 100, 300, 40},
                json::array({node("row-1", {"agent-disclosure-row"}, {0, 100, 300, 40},
                                  json::array({node("row-1-label", {"leading-snug"}, {10, 100, 200, 40},
                                                    json::array({label("Refactor parser", {10, 100, 200, 40})})),
                                               node("row-1-menu", {}, {260, 100, 30, 40}, json::array(),
                                                    {{"role", "AXPopUpButton"}})}))}),
                {{"dom_id", "worktree-list-option-repo%3Alocal%7Cabc%3A%3Amain"}}),
           node("option-2", {}, {0, 140, 300, 40},
                json::array({node("row-2", {"agent-disclosure-row", "compact-agent-row"}, {0, 140, 300, 40},
                                  json::array({node("row-2-label", {"truncate"}, {10, 140, 200, 40},
                                                    json::array({label("Fix tests", {10, 140, 200, 40})}))}))}),
                {{"dom_id", "worktree-list-option-local%7Cdef%3A%3Adev"}}),
           node("option-3", {}, {0, 180, 300, 40},
                json::array({node("row-3", {"agent-disclosure-row"}, {0, 180, 300, 40},
                                  json::array({node("row-3-label", {"leading-snug"}, {10, 180, 200, 40},
                                                    json::array({label("No tree", {10, 180, 200, 40})}))}))}),
                {{"dom_id", "something-else"}})}));
  // The web area encloses both parts, so a press on neither still reaches it and counts as having
  // seen web content.
  json web = {{"role", "AXWebArea"}, {"frame", {0, 0, 1000, 800}}, {"children", json::array({strip, rows})}};
  return {{"children", json::array({json{{"name", "window"},
                                        {"role", "AXWindow"},
                                        {"frame", {0, 0, 1000, 800}},
                                        {"children", json::array({web})}}})}};
}

TEST(OrcaTabPopout, HitTable) {
  using K = OrcaTabPopout::HitKind;
  // chat is last and defaulted, as cases of another kind have nothing to compare.
  struct Case {
    const char* what;
    Point point;
    K kind;
    OrcaTabPopout chat{};
  };
  // A tab's chat carries the title of the active tab, "build", even when another is pressed, and
  // no worktree; a row's chat is the reverse. The close button at x 370 to 390 is crossed before
  // its tab, which turns the hit into a window. The point at 800, 600 climbs straight to the web
  // area, whereas 2000, 2000 has no element to start from.
  const std::vector<Case> cases = {
      {"label of the active tab", {20, 10}, K::chat, {kPid, "build", "build", std::nullopt}},
      {"label of another tab", {220, 10}, K::chat, {kPid, "tests", "build", std::nullopt}},
      {"close button inside a tab", {375, 10}, K::window},
      {"a tab without a label element", {410, 10}, K::chat, {kPid, "bare tab", "build", std::nullopt}},
      {"a tab with no text at all", {550, 10}, K::unavailable},
      {"normal agent row", {20, 110}, K::chat, {kPid, "Refactor parser", std::nullopt, "abc::main"}},
      {"compact agent row", {20, 150}, K::chat, {kPid, "Fix tests", std::nullopt, "def::dev"}},
      {"menu button of an agent row", {270, 110}, K::window},
      {"agent row without a work tree", {20, 190}, K::unavailable},
      {"elsewhere on the page", {800, 600}, K::window},
      {"outside every element", {2000, 2000}, K::unavailable},
  };
  ScriptedAccessibility accessibility;
  accessibility.add(kPid, kOrcaBundle, std::make_shared<ScriptedTree>(orca()));
  for (const auto& c : cases) {
    auto hit = OrcaTabPopout::hit(accessibility, c.point, kPid);
    EXPECT_EQ(c.kind, hit.kind) << c.what;
    // The chat is compared for chat cases alone, and the assertion keeps a missing one from being
    // dereferenced.
    if (c.kind == K::chat) {
      ASSERT_TRUE(hit.chat) << c.what;
      EXPECT_EQ(c.chat, *hit.chat) << c.what;
    }
  }
}

TEST(OrcaTabPopout, AsksForWebContentAndLooksAgainOnceTheTreeIsBuilt) {
  // Orca publishes its web content only once asked; here the tree appears
  // just after the first look.
  auto tree = std::make_shared<ScriptedTree>(json{{"children", json::array()}});
  // Holds the finished window until the builder thread moves it under the live application. It is
  // declared before the thread and outlives it.
  ScriptedTree full(orca());
  ScriptedAccessibility accessibility;
  accessibility.add(kPid, kOrcaBundle, tree);
  // The 30 ms delay is meant to fall within the 120 ms pause between the two looks: later than the
  // first, well before the second.
  std::thread builder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tree->application()->append(full["window"]);
  });
  // The same point as the "tests" tab in the table, so a chat here proves that the second look
  // read the new tree.
  auto hit = OrcaTabPopout::hit(accessibility, {220, 10}, kPid);
  // Joined before the checks, so the tree is no longer being changed while they read it.
  builder.join();
  EXPECT_EQ(OrcaTabPopout::HitKind::chat, hit.kind);
  EXPECT_EQ(Value(true), tree->application()->attribute("AXManualAccessibility"));
  EXPECT_EQ(0.15, tree->application()->timeout());

  // The very point that just gave a chat gives nothing once trust is withdrawn, as hit checks that
  // before it looks up the application.
  accessibility.setTrusted(false);
  EXPECT_EQ(OrcaTabPopout::HitKind::unavailable, OrcaTabPopout::hit(accessibility, {220, 10}, kPid).kind);
}

TEST(OrcaTabPopout, WorktreeIdentifiers) {
  // A bar may come escaped or plain. The refusals each stop at a different check: a part before
  // the bar that is not local, no "::" after it, a lone "%" at the end, a byte FF that is not
  // UTF-8, a decoded line feed, and a foreign prefix. With "local%7Ca%3A%3Ab%7Cc" the second bar
  // belongs to the result.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"worktree-list-option-local%7Cabc%3A%3Amain", "abc::main"},
      {"worktree-list-option-local|abc::main", "abc::main"},
      {"worktree-list-option-remote%7Cabc%3A%3Amain", std::nullopt},
      {"worktree-list-option-local%7Cabc", std::nullopt},
      {"worktree-list-option-repo%3Alocal%7Cx%3A%3Ay", "x::y"},
      {"worktree-list-option-local%7Ca%3A%3Ab%7Cc", "a::b|c"},
      {"worktree-list-option-local%7Cabc%3A%3Amain%", std::nullopt},
      {"worktree-list-option-local%7Cab%FF%3A%3A", std::nullopt},
      {"worktree-list-option-local%7Cab%0A%3A%3Amain", std::nullopt},
      {"other-local%7Cabc%3A%3Amain", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(expected, OrcaTabPopout::worktreeID(id)) << id;
}

}  // namespace
