// Topology state: documents, revisions, wire ids and the Topology message.
#include <gtest/gtest.h>

#include <fstream>

#include "terminal/documents/json_line.hpp"
#include "terminal/hub/topology.hpp"

namespace {

using namespace pelk_bridge;
using model::Change;
using model::SessionItem;

std::vector<SessionItem> fixture(const char* name) {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/terminal/documents/testdata/" + name);
  std::vector<SessionItem> out;
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = protocol::parse_line(line);
    if (!parsed) continue;
    if (auto item = protocol::decode_session(parsed.value()["item"])) out.push_back(*item);
  }
  return out;
}

SessionItem delta(std::vector<Change> changes) { return SessionItem{SessionItem::Delta{std::move(changes)}}; }
Change upsert(model::Entity e) { return Change{Change::Upsert{std::move(e)}}; }

TEST(Topology, RevisionsCountChangedItems) {
  topology::TopologyState state;
  auto snapshot = fixture("session_snapshot.jsonl");
  ASSERT_FALSE(snapshot.empty());
  EXPECT_TRUE(state.apply(snapshot[0]));
  EXPECT_EQ(state.revision(), 1u);
  EXPECT_FALSE(state.apply(snapshot[0]));  // an equal snapshot

  model::WorkspaceDoc ws = state.session().workspaces[0];
  EXPECT_FALSE(state.apply(delta({upsert(ws)})));
  ws.focused = !ws.focused;
  EXPECT_TRUE(state.apply(delta({upsert(ws)})));
  EXPECT_EQ(state.revision(), 2u);

  model::PaneDoc pane{"pane_new", "screen_k7_1", std::nullopt, false};
  model::TerminalDoc term{"term_new", "t", 80, 24, true};
  ws.name = "renamed";
  EXPECT_TRUE(state.apply(delta({upsert(pane), upsert(term), upsert(ws)})));
  EXPECT_EQ(state.revision(), 3u);
  EXPECT_FALSE(state.apply(delta({Change{Change::Delete{model::ResourceKind::Pane, "pane_nobody"}}})));

  // A split ratio deep in a layout is a change.
  model::ScreenDoc screen = state.session().screens[0];
  auto& split = std::get<model::Layout::Split>(screen.layout.node);
  std::get<model::Layout::Split>(split.second->node).ratio = 0.25;
  EXPECT_TRUE(state.apply(delta({upsert(screen)})));
}

TEST(Topology, MessageOrderAndWireIds) {
  topology::TopologyState state;
  model::SessionDoc doc;
  doc.workspaces = {{"ws_b", "B", 2, false}, {"ws_a", "A", 1, true}};
  model::Layout stack{model::Layout::Stack{{"pane_a", "pane_b"}, "pane_b"}};
  model::Layout viewport{model::Layout::Viewport{
      {model::LayoutColumn{0.25, model::Layout{model::Layout::Leaf{"pane_c", {"tab_c"}, std::nullopt}}},
       model::LayoutColumn{0.75, model::Layout{model::Layout::Leaf{"pane_d", {"tab_missing"}, std::nullopt}}}}}};
  doc.screens = {{"screen_b", "ws_b", std::nullopt, 2, true, stack}, {"screen_a", "ws_a", "main", 0, false, viewport}};
  doc.panes = {{"pane_c", "screen_a", std::nullopt, true}};
  doc.tabs = {{"tab_c", "pane_c", std::nullopt, 0, true, "term_c"}};
  doc.terminals = {{"term_c", "vim", 80, 24, true}};
  state.apply(SessionItem{SessionItem::Snapshot{doc}});
  auto topo = state.topology();

  ASSERT_EQ(topo.workspaces_size(), 2);
  EXPECT_EQ(topo.workspaces(0).backend_id(), "ws_a");
  EXPECT_EQ(topo.workspaces(0).id(), 1u);
  ASSERT_EQ(topo.screens_size(), 2);
  EXPECT_EQ(topo.screens(0).backend_id(), "screen_a");
  EXPECT_EQ(topo.screens(1).title(), "Screen 3");
  // The focused workspace has no focused screen: the other one's is active.
  EXPECT_EQ(topo.active_screen(), topo.screens(1).id());

  // Wire ids in order of first meeting: ws_b=2, term_c=3, tab_c=4, pane_c=5, ...
  EXPECT_EQ(topo.workspaces(1).id(), 2u);
  const auto& a = topo.screens(0);
  ASSERT_EQ(a.panes_size(), 2);
  EXPECT_EQ(a.panes(0).tabs(0).terminal(), 3u);
  EXPECT_EQ(a.panes(0).tabs(0).id(), 4u);
  EXPECT_EQ(a.panes(0).tabs(0).title(), "vim");
  EXPECT_EQ(a.panes(0).active_tab(), 4u);
  EXPECT_EQ(a.panes(0).id(), 5u);
  EXPECT_EQ(a.panes(1).tabs_size(), 0);
  EXPECT_EQ(a.panes(1).active_tab(), 0u);
  EXPECT_EQ(a.layout().kind(), 3);
  EXPECT_EQ(std::vector<float>(a.layout().widths().begin(), a.layout().widths().end()),
            (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(a.focused_pane(), 5u);

  const auto& b = topo.screens(1);
  EXPECT_EQ(b.layout().kind(), 2);
  EXPECT_EQ(b.layout().children_size(), 2);
  EXPECT_EQ(b.layout().pane(), state.ids().id("pane_b"));
  EXPECT_EQ(topo.terminals(0).id(), 3u);

  // Ids stay when documents go and come back.
  const auto before = state.ids().id("pane_c");
  state.apply(delta({Change{Change::Delete{model::ResourceKind::Pane, "pane_c"}}}));
  state.apply(delta({upsert(model::PaneDoc{"pane_c", "screen_a", std::nullopt, true})}));
  state.topology();
  EXPECT_EQ(state.ids().id("pane_c"), before);
  EXPECT_EQ(state.ids().lookup(0), nullptr);
  EXPECT_EQ(state.ids().lookup(static_cast<std::uint32_t>(state.ids().size() + 1)), nullptr);

  auto path = state.focused_pane("screen_a");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (topology::PanePath{"ws_a", "screen_a", "pane_c"}));
  EXPECT_FALSE(state.focused_pane("screen_b"));
}

}  // namespace
