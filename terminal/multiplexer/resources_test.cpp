#include <gtest/gtest.h>

#include "terminal/multiplexer/resources.hpp"

using namespace pelk_tmux;
using nlohmann::json;

namespace {
std::string row(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += '\x1f';
    out += f;
  }
  return out;
}
model::Model one_pane(std::string title = "title", std::string dead = "0", std::string width = "80",
                      std::string zoomed = "0", std::string autoRename = "on") {
  return model::Model::parse({row({"$0", "main", "5", "", "1700000000"})},
                             {row({"$0", "@0", "0", "1", zoomed, "b25d,80x24,0,0,0", autoRename, "sh", "80", "24"})},
                             {row({"$0", "@0", "%0", "1", dead, width, "24", "/home/u", title, "host", "sh", "9", "", ""})});
}
model::ResourceInputs inputs() {
  model::ResourceInputs in;
  in.session_id = "session_main";
  return in;
}
}  // namespace

TEST(ResourceTree, OnePaneGivesOneOfEach) {
  auto set = model::resources(one_pane(), inputs());
  for (const char* kind : {"workspace", "screen", "pane", "tab", "terminal"}) EXPECT_EQ(set.list(kind).size(), 1u) << kind;
  auto ws = set.list("workspace")[0];
  EXPECT_EQ(ws, json::parse(R"({"id":"ws_6553f100_0","session_id":"session_main","name":"main","index":0,"focused":true})"));
  auto tab = set.list("tab")[0];
  EXPECT_EQ(tab["index"], 0);
  EXPECT_EQ(tab["content_kind"], "terminal");
  EXPECT_EQ(tab["content_id"], "term_6553f100_0");
  auto term = set.list("terminal")[0];
  EXPECT_EQ(term, json::parse(R"({"id":"term_6553f100_0","tab_ids":["tab_6553f100_0"],"title":"title","cwd":"/home/u",
      "cols":80,"rows":24,"running":true,"lifecycle":"running"})"));
  EXPECT_TRUE(set.list("screen")[0]["name"].is_null());  // automatic rename on
  EXPECT_EQ(set.list("screen")[0]["layout"]["root"]["pane_id"], "pane_6553f100_0");
}

TEST(ResourceTree, DocumentRules) {
  auto term = model::resources(one_pane("host", "1", "0"), inputs()).list("terminal")[0];
  EXPECT_EQ(term["title"], "");
  EXPECT_EQ(term["running"], false);
  EXPECT_EQ(term["lifecycle"], "exited");
  EXPECT_EQ(term["cols"], 1);
  auto zoomed = model::resources(one_pane("t", "0", "80", "1", "off"), inputs());
  EXPECT_EQ(zoomed.list("pane")[0]["zoomed"], true);
  EXPECT_EQ(zoomed.list("screen")[0]["name"], "sh");
}

TEST(ResourceTree, FocusFallsBackToTheFirstWorkspace) {
  auto m = model::Model::parse({row({"$0", "a", "5", "", "1700000000"}), row({"$1", "b", "6", "Named", "1700000000"})}, {}, {});
  auto in = inputs();
  in.focused_workspace = "ws_6553f100_1";
  auto set = model::resources(m, in);
  EXPECT_EQ(set.list("workspace")[1]["focused"], true);
  EXPECT_EQ(set.list("workspace")[1]["name"], "Named");
  in.focused_workspace = "ws_gone_1";
  set = model::resources(m, in);
  EXPECT_EQ(set.list("workspace")[0]["focused"], true);
  EXPECT_EQ(set.list("workspace")[1]["focused"], false);
  EXPECT_TRUE(set.list("screen").empty());  // windows without panes make no screen
}

TEST(ResourceTree, ChangesOrderParentsFirstAndDeletesChildrenFirst) {
  auto before = model::resources(one_pane(), inputs());
  EXPECT_TRUE(before.changes(before).empty());
  auto all = before.changes(model::Resources{});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["resource"], "workspace");
  EXPECT_EQ(all[4]["resource"], "terminal");
  EXPECT_EQ(all[4]["sequence"], 4);

  auto gone = model::Resources{}.changes(before);
  std::vector<std::string> kinds;
  for (const auto& c : gone) {
    EXPECT_EQ(c["kind"], "delete");
    EXPECT_FALSE(c.contains("value"));
    kinds.push_back(c["resource"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"terminal", "tab", "pane", "screen", "workspace"}));
}
