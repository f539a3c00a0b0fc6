// Session, layout and render documents and the item decoding above them:
// fixture lines shaped like the terminal service's streams, then the edge
// cases of each record.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "terminal/documents/item_decoding.hpp"
#include "terminal/documents/json_line.hpp"

namespace {

using namespace pelk_bridge;
using namespace pelk_bridge::protocol;
using namespace pelk_bridge::model;

Json J(std::string_view text) {
  auto parsed = parse_line(text);
  if (!parsed) ADD_FAILURE() << "does not parse: " << text << ": " << parsed.error();
  return parsed ? *parsed : Json();
}

template <class T>
std::string errorOf(std::string_view text, Form form = Form::Parsed) {
  auto result = read_document<T>(J(text), form);
  return result ? std::string() : result.error().message;
}

template <class T>
T readOk(std::string_view text, Form form = Form::Parsed) {
  auto result = read_document<T>(J(text), form);
  if (!result) {
    ADD_FAILURE() << text << ": " << result.error().message;
    return T{};
  }
  return std::move(result).value();
}

// The items of a fixture file of stream_item lines.
std::vector<Json> fixtureItems(const std::string& name) {
  std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/terminal/documents/testdata/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<Json> items;
  for (std::string line; std::getline(in, line);) {
    auto envelope = parse_line(line);
    EXPECT_TRUE(envelope) << line;
    if (!envelope) continue;
    EXPECT_EQ((*envelope)["type"], "stream_item");
    items.push_back((*envelope)["item"]);
  }
  return items;
}

Layout leaf(int n) {
  const std::string tab = "tab_k7_" + std::to_string(n);
  return Layout{Layout::Leaf{"pane_k7_" + std::to_string(n), {tab}, tab}};
}

Layout split(SplitDirection d, double ratio, Layout first, Layout second) {
  return Layout{Layout::Split{d, ratio, std::move(first), std::move(second)}};
}

// ---------------------------------------------------------------------------
// Fixture streams

TEST(SessionItems, SnapshotWithSplitLayout) {
  auto items = fixtureItems("session_snapshot.jsonl");
  ASSERT_EQ(items.size(), 1u);
  auto item = decode_session(items[0]);
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<SessionItem::Snapshot>(item->value));
  const SessionDoc& doc = std::get<SessionItem::Snapshot>(item->value).session;

  EXPECT_EQ(doc.name, "main");
  ASSERT_EQ(doc.workspaces.size(), 2u);
  EXPECT_EQ(doc.workspaces[1], (WorkspaceDoc{"ws_k7_3", "logs", 1, false}));
  ASSERT_EQ(doc.screens.size(), 2u);
  const ScreenDoc& first = doc.screens[0];
  EXPECT_EQ(first.id, "screen_k7_1");
  EXPECT_EQ(first.workspace_id, "ws_k7_0");
  EXPECT_FALSE(first.name);  // automatic renaming on
  EXPECT_TRUE(first.focused);
  EXPECT_EQ(first.layout, split(SplitDirection::Horizontal, 0.5, leaf(1),
                                split(SplitDirection::Vertical, 0.333, leaf(2), leaf(3))));
  EXPECT_EQ(doc.screens[1].name, "tail");
  EXPECT_EQ(doc.screens[1].layout, leaf(4));
  ASSERT_EQ(doc.panes.size(), 4u);
  EXPECT_EQ(doc.panes[0], (PaneDoc{"pane_k7_1", "screen_k7_1", std::nullopt, true}));
  ASSERT_EQ(doc.tabs.size(), 4u);
  EXPECT_EQ(doc.tabs[3], (TabDoc{"tab_k7_4", "pane_k7_4", std::nullopt, 0, true, "term_k7_4"}));
  ASSERT_EQ(doc.terminals.size(), 4u);
  EXPECT_EQ(doc.terminals[0], (TerminalDoc{"term_k7_1", "vim", 100, 40, true}));
  EXPECT_EQ(doc.terminals[3], (TerminalDoc{"term_k7_4", "tail -f", 80, 24, false}));
}

TEST(SessionItems, DeltaWithUpsertsAndDeletes) {
  auto items = fixtureItems("session_delta.jsonl");
  ASSERT_EQ(items.size(), 3u);

  auto delta = decode_session(items[0]);
  ASSERT_TRUE(delta);
  ASSERT_TRUE(std::holds_alternative<SessionItem::Delta>(delta->value));
  const auto& changes = std::get<SessionItem::Delta>(delta->value).changes;
  // The frontend projection is left out; the others keep their order.
  ASSERT_EQ(changes.size(), 6u);
  EXPECT_EQ(changes[0], (Change{Change::Upsert{PaneDoc{"pane_k7_2", "screen_k7_1", std::nullopt, true}}}));
  EXPECT_EQ(changes[1], (Change{Change::Upsert{TerminalDoc{"term_k7_2", "zsh", 99, 40, true}}}));
  ScreenDoc screen{"screen_k7_1", "ws_k7_0", "build", 0, true,
                   split(SplitDirection::Horizontal, 0.5, leaf(1), leaf(2))};
  EXPECT_EQ(changes[2], (Change{Change::Upsert{screen}}));
  EXPECT_EQ(changes[3], (Change{Change::Delete{ResourceKind::Pane, "pane_k7_3"}}));
  EXPECT_EQ(changes[4], (Change{Change::Delete{ResourceKind::Tab, "tab_k7_3"}}));
  EXPECT_EQ(changes[5], (Change{Change::Delete{ResourceKind::Terminal, "term_k7_3"}}));

  EXPECT_FALSE(decode_session(items[1]));  // only a notification

  auto gap = decode_session(items[2]);
  ASSERT_TRUE(gap);
  const auto& doc = std::get<SessionItem::Snapshot>(gap->value).session;
  EXPECT_EQ(doc, (SessionDoc{"main", {}, {}, {}, {}, {}}));
}

TEST(RenderItems, SnapshotAndPatches) {
  auto items = fixtureItems("render_stream.jsonl");
  ASSERT_EQ(items.size(), 3u);

  auto snapshot = decode_render(items[0]);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(std::holds_alternative<RenderItem::Snapshot>(snapshot->value));
  const auto& s = std::get<RenderItem::Snapshot>(snapshot->value);
  EXPECT_EQ(s.size, (Size{100, 3}));
  EXPECT_EQ(s.cursor, (RenderCursor{2, 1, CursorStyle::Block, true, true}));
  EXPECT_EQ(s.default_fg, "#ffffff");
  EXPECT_EQ(s.default_bg, "#000000");
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[0].runs[0], (RenderRun{"$ ls", "#8ae234", std::nullopt, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.rows[2].runs[0].underline, UnderlineStyle::Single);
  EXPECT_EQ(s.rows[2].runs[1].attrs, attr::kReverse | attr::kDim);
  EXPECT_FALSE(s.image_layer);

  auto image = decode_render(items[1]);
  ASSERT_TRUE(image);
  const auto& p = std::get<RenderItem::Patch>(image->value);
  EXPECT_FALSE(p.full_reset);
  EXPECT_FALSE(p.size);
  EXPECT_FALSE(p.default_fg);
  EXPECT_EQ(p.cursor.style, CursorStyle::Bar);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].row, 2);
  ASSERT_TRUE(p.image_layer);
  ASSERT_EQ(p.image_layer->images.size(), 1u);
  EXPECT_EQ(p.image_layer->images[0].id, 7u);
  EXPECT_EQ(p.image_layer->images[0].png_base64.substr(0, 8), "iVBORw0K");
  EXPECT_EQ(p.image_layer->spans, (std::vector<RenderImageSpan>{{7, 2, 0, 0, 0, 2}}));

  auto resize = decode_render(items[2]);
  ASSERT_TRUE(resize);
  const auto& r = std::get<RenderItem::Patch>(resize->value);
  EXPECT_TRUE(r.full_reset);
  EXPECT_EQ(r.size, (Size{80, 2}));
  EXPECT_FALSE(r.cursor.visible);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_TRUE(r.rows[1].runs.empty());
}

// ---------------------------------------------------------------------------
// Session documents

TEST(SessionDocuments, SnapshotResources) {
  struct Case {
    std::string snapshot;
    std::optional<std::string> name;  // session name when it reads
    std::string error;                // "" = reads
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"({"session": null})", std::nullopt, ""},
      {R"({"session": {}})", std::nullopt, ""},
      {R"({"session": {"name": null, "revision": "12"}})", std::nullopt, ""},
      {R"({"session": {"name": "main"}})", "main", ""},
      {R"([{"name": "main"}])", "main", ""},
      {R"({"workspaces": null})", std::nullopt, "invalid type: unit value, expected a sequence"},
      {R"({"session": "main"})", std::nullopt, "invalid type: string \"main\", expected struct RawSession"},
      {R"({"workspaces": [{"id": "w", "index": 0, "focused": true}]})", std::nullopt, "missing field `name`"},
      {R"({"workspaces": [["w", "n", 0, true, 1]]})", std::nullopt, "invalid length 5, expected 4 elements in sequence"},
      {R"({"screens": [["s", "w"]]})", std::nullopt, "invalid length 3, expected struct RawScreen with 6 elements"},
      {R"({"panes": [{"id": 1, "screen_id": "s", "focused": true}]})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"screens": [{"id": "s", "workspace_id": "w", "index": "0", "focused": true, "layout": {}}]})", std::nullopt,
       "invalid type: string \"0\", expected u32"},
  };
  for (const auto& c : cases) {
    auto result = read_document<RawResources>(J(c.snapshot), Form::Buffered);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.snapshot << ": " << result.error().message;
      const SessionDoc doc = convert_session(std::move(result).value());
      EXPECT_EQ(doc.name, c.name) << c.snapshot;
    } else {
      ASSERT_FALSE(result) << c.snapshot;
      EXPECT_EQ(result.error().message, c.error) << c.snapshot;
    }
  }

  // A workspace of five elements as a change's document: the parsed wording.
  EXPECT_EQ(errorOf<WorkspaceDoc>(R"(["w", "n", 0, true, 1])"), "invalid length 5, expected fewer elements in array");
  // Keys the service writes and no record reads change nothing; 0 sizes read.
  EXPECT_EQ(readOk<TerminalDoc>(R"({"id": "term_a_1", "title": "", "cols": 0, "rows": 0, "running": false,
                                    "tab_ids": ["tab_a_1"], "cwd": "/", "lifecycle": "exited"})"),
            (TerminalDoc{"term_a_1", "", 0, 0, false}));
}

TEST(SessionDocuments, TabConversion) {
  struct Case {
    std::string kindAndId;  // JSON members for content_kind / content_id
    std::optional<std::string> terminal;
  };
  const std::vector<Case> cases = {
      {R"("content_kind": "terminal", "content_id": "term_a_1")", "term_a_1"},
      {R"("content_id": "term_a_1")", "term_a_1"},
      {R"("content_kind": null, "content_id": "term_a_1")", "term_a_1"},
      {R"("content_kind": "terminal", "content_id": "term_")", "term_"},
      {R"("content_kind": "terminal", "content_id": "term")", std::nullopt},
      {R"("content_kind": "terminal", "content_id": "termXa_1")", std::nullopt},
      {R"("content_kind": "browser", "content_id": "term_a_1")", std::nullopt},
      {R"("content_kind": "Terminal", "content_id": "term_a_1")", std::nullopt},
      {R"("content_kind": "terminal")", std::nullopt},
      {R"("content_kind": "terminal", "content_id": null)", std::nullopt},
      {R"("content_id": null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string json =
        R"({"id": "tab_a_1", "pane_id": "pane_a_1", "name": null, "index": 0, "focused": true, )" + c.kindAndId + "}";
    EXPECT_EQ(convert_tab(readOk<RawTab>(json)).terminal, c.terminal) << c.kindAndId;
  }
  // Five elements: no content fields, no terminal.
  const TabDoc tab = convert_tab(readOk<RawTab>(R"(["tab_a_1", "pane_a_1", null, 0, true])"));
  EXPECT_EQ(tab, (TabDoc{"tab_a_1", "pane_a_1", std::nullopt, 0, true, std::nullopt}));
}

// ---------------------------------------------------------------------------
// Layout documents

TEST(LayoutDocuments, ReadingRules) {
  const Layout plain = readOk<Layout>(R"({"kind": "leaf", "pane_id": "p", "tab_ids": ["t"]})");
  EXPECT_EQ(plain, (Layout{Layout::Leaf{"p", {"t"}, std::nullopt}}));
  EXPECT_EQ(readOk<Layout>(R"({"kind": "leaf", "pane_id": "p", "tab_ids": ["t"], "active_tab_id": null})"), plain);
  EXPECT_EQ(readOk<Layout>(R"(["leaf", "p", ["t"]])"), plain);
  EXPECT_EQ(readOk<Layout>(R"({"kind": "leaf", "pane_id": "p", "tab_ids": []})"), (Layout{Layout::Leaf{"p", {}, {}}}));

  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> failures = {
      {R"({"kind": "leaf", "pane_id": "p"})", "missing field `tab_ids`"},
      {R"({"kind": "leaf", "tab_ids": []})", "missing field `pane_id`"},
      {R"({"kind": "leaf", "pane_id": "p", "tab_ids": null})", "invalid type: unit value, expected a sequence"},
      {R"({"kind": "split", "direction": "horizontal", "ratio": "0.5", "first": 1, "second": 2})",
       "invalid type: integer `1`, expected internally tagged enum Layout"},
      {R"({"kind": "split", "direction": "horizontal", "second": {"kind": "leaf", "pane_id": "p", "tab_ids": []}})",
       "missing field `ratio`"},
      {R"({"kind": "split", "direction": "diagonal", "ratio": 0.5})",
       "unknown variant `diagonal`, expected `horizontal` or `vertical`"},
      {R"(["split", "horizontal", 0.5, ["leaf", "p", []]])",
       "invalid length 3, expected struct variant Layout::Split with 4 elements"},
      {R"({"kind": "viewport", "columns": [1]})", "invalid type: integer `1`, expected struct LayoutColumn"},
      {R"({"kind": "stack", "expanded_pane_id": "p"})", "missing field `pane_ids`"},
      {R"(["viewport"])", "invalid length 0, expected struct variant Layout::Viewport with 1 element"},
      // An error three levels down fails the whole tree.
      {R"({"kind": "split", "direction": "vertical", "ratio": 0.5,
           "first": {"kind": "split", "direction": "vertical", "ratio": 0.5,
                     "first": {"kind": "leaf", "pane_id": "a", "tab_ids": []},
                     "second": {"kind": "leaf", "tab_ids": []}},
           "second": {"kind": "leaf", "pane_id": "c", "tab_ids": []}})",
       "missing field `pane_id`"},
  };
  for (const auto& c : failures) EXPECT_EQ(errorOf<Layout>(c.json), c.error) << c.json;

  // Ratios read unchanged, integers included; a repeated "first" keeps the last.
  for (const char* r : {"1", "1.5", "-0.2", "0"}) {
    const Layout s = readOk<Layout>(std::string(R"({"kind": "split", "split_id": "x/r", "direction": "horizontal", "ratio": )") + r +
                                    R"(, "first": {"kind": "leaf", "pane_id": "a", "tab_ids": []},
                                         "second": {"kind": "leaf", "pane_id": "b", "tab_ids": []}})");
    EXPECT_EQ(std::get<Layout::Split>(s.node).ratio, std::stod(r)) << r;
  }
  const Layout repeated = readOk<Layout>(R"({"kind": "split", "direction": "vertical", "ratio": 0.5,
      "first": {"kind": "leaf", "pane_id": "a", "tab_ids": []},
      "second": {"kind": "leaf", "pane_id": "b", "tab_ids": []},
      "first": {"kind": "leaf", "pane_id": "z", "tab_ids": []}})");
  EXPECT_EQ(std::get<Layout::Leaf>(std::get<Layout::Split>(repeated.node).first->node).pane_id, "z");

  // Stack and viewport nodes, and numeric tags inside a tree (buffered).
  const Layout viewport = readOk<Layout>(R"({"kind": "viewport", "columns": [
      {"width": 0.25, "root": {"kind": 2, "pane_ids": ["a", "b"], "expanded_pane_id": "b"}},
      [0.75, ["leaf", "c", []]]]})");
  const auto& columns = std::get<Layout::Viewport>(viewport.node).columns;
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(*columns[0].root, (Layout{Layout::Stack{{"a", "b"}, "b"}}));
  EXPECT_EQ(columns[1].width, 0.75);
  EXPECT_EQ(readOk<Layout>(R"({"kind": "viewport", "columns": []})"), (Layout{Layout::Viewport{}}));

  // A document as the writer sends it reads to its root alone.
  const auto doc = readOk<RawLayoutDocument>(R"({"version": 1, "screen_id": "s", "root": ["leaf", "p", ["t"]],
                                                "active_pane_id": "p", "zoomed_pane_id": null})");
  EXPECT_EQ(doc.root, plain);
  EXPECT_EQ(errorOf<RawLayoutDocument>(R"({"version": 1})"), "missing field `root`");
}

TEST(LayoutDocuments, EqualityAndCopies) {
  const std::string json = R"({"kind": "split", "direction": "horizontal", "ratio": 0.5,
      "first": {"kind": "leaf", "pane_id": "a", "tab_ids": ["t1", "t2"]},
      "second": {"kind": "leaf", "pane_id": "b", "tab_ids": ["t3"], "active_tab_id": "t3"}})";
  const Layout a = readOk<Layout>(json);
  const Layout b = readOk<Layout>(json);
  EXPECT_EQ(a, b);

  Layout swapped = a;
  std::swap(std::get<Layout::Leaf>(std::get<Layout::Split>(swapped.node).first->node).tab_ids[0],
            std::get<Layout::Leaf>(std::get<Layout::Split>(swapped.node).first->node).tab_ids[1]);
  EXPECT_NE(swapped, a);
  Layout nudged = a;
  std::get<Layout::Split>(nudged.node).ratio = std::nextafter(0.5, 1.0);
  EXPECT_NE(nudged, a);
  Layout active = a;
  std::get<Layout::Leaf>(std::get<Layout::Split>(active.node).first->node).active_tab_id = "t1";
  EXPECT_NE(active, a);
  Layout zero = a, negativeZero = a;
  std::get<Layout::Split>(zero.node).ratio = 0.0;
  std::get<Layout::Split>(negativeZero.node).ratio = -0.0;
  EXPECT_EQ(zero, negativeZero);
  EXPECT_NE(a, (Layout{Layout::Stack{{"a"}, "a"}}));

  // A copy shares nothing with its source.
  auto source = std::make_unique<Layout>(a);
  Layout copy = *source;
  std::get<Layout::Leaf>(std::get<Layout::Split>(source->node).second->node).pane_id = "changed";
  EXPECT_EQ(copy, b);
  source.reset();
  EXPECT_EQ(copy, b);
}

TEST(LayoutDocuments, DeepTreesStopAtTheLineLimit) {
  // A chain of splits down the "first" side, inside a full stream envelope:
  // envelope, item, snapshot, screens list, screen, layout document, then the
  // root split; each split adds one level and each leaf one more.
  auto line = [](int splits) {
    std::string tree = R"({"kind":"leaf","pane_id":"p","tab_ids":[]})";
    for (int i = 0; i < splits; ++i)
      tree = R"({"kind":"split","direction":"vertical","ratio":0.5,"second":{"kind":"leaf","pane_id":"q","tab_ids":[]},"first":)" +
             tree + "}";
    return R"({"type":"stream_item","item":{"kind":"snapshot","snapshot":{"screens":[{"id":"s","workspace_id":"w","index":0,"focused":true,"layout":{"root":)" +
           tree + "}}]}}}";
  };
  // Levels: 6 enclosing levels, `splits` split objects, the leaf, and its
  // tab_ids array: 6 + splits + 2.
  auto fits = parse_line(line(119));
  ASSERT_TRUE(fits);
  auto item = decode_session((*fits)["item"]);
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<SessionItem::Snapshot>(item->value).session.screens.size(), 1u);
  auto tooDeep = parse_line(line(120));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error(), "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Render documents

TEST(RenderDocuments, ReadingRules) {
  const auto minimal = readOk<RawRender>(R"({"cursor": {"x": 0, "y": 0}})", Form::Buffered);
  EXPECT_EQ(minimal, RawRender{});

  struct Case {
    std::string json;
    std::string error;  // "" = reads
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `cursor`"},
      {R"({"size": {"cols": 80, "rows": 24}, "rows": []})", "missing field `cursor`"},
      {R"({"cursor": {"x": 0, "y": 0}, "full_reset": null})", "invalid type: unit value, expected a boolean"},
      {R"({"cursor": {"x": 0, "y": 0}, "rows": null})", "invalid type: unit value, expected a sequence"},
      {R"({"cursor": {"x": 0, "y": 0}, "size": null, "image_layer": null})", ""},
      {R"({"cursor": {"x": 0, "y": 0}, "size": {"cols": 80}})", "missing field `rows`"},
      {R"({"cursor": {"x": 65535, "y": 0}})", ""},
      {R"({"cursor": {"x": 65536, "y": 0}})", "invalid value: integer `65536`, expected u16"},
      {R"({"cursor": {"x": -1, "y": 0}})", "invalid value: integer `-1`, expected u16"},
      {R"({"cursor": {"x": 0, "y": 0, "style": "beam"}})",
       "unknown variant `beam`, expected one of `block`, `underline`, `bar`"},
      {R"({"cursor": {"x": 0, "y": 0, "style": null}})", "invalid type: unit value, expected string or map"},
      {R"({"cursor": {"x": 0, "y": 0}, "rows": [{"row": 0, "runs": [{"text": "a", "attrs": 4294967296}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cursor": {"x": 0, "y": 0}, "rows": [{"row": 0, "runs": [{"text": "a", "attrs": 1.0}]}]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"cursor": {"x": 0, "y": 0}, "rows": [{"row": 0, "runs": [{"text": "a", "underline": "none"}]}]})",
       "unknown variant `none`, expected one of `single`, `double`, `curly`, `dotted`, `dashed`"},
      {R"({"cursor": {"x": 0, "y": 0}, "rows": [{"row": 0}]})", "missing field `runs`"},
      {R"({"cursor": {"x": 0, "y": 0}, "image_layer": {"images": []}})", "missing field `spans`"},
      {R"({"cursor": {"x": 0, "y": 0}, "image_layer": {"images": [], "spans": [{"image": 1, "row": 0, "col": 0,
          "image_row": 0, "image_col": 0}]}})",
       "missing field `count`"},
      {R"({"cursor": {"x": 0, "y": 0}, "image_layer": {"images": [], "spans": [{"image": 4294967296, "row": 0,
          "col": 0, "image_row": 0, "image_col": 0, "count": 1}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([null, {"x": 0, "y": 0}])", ""},
      {R"([null, {"x": 0, "y": 0}, false, null, null, [], null, 1])", "invalid length 8, expected 7 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf<RawRender>(c.json, Form::Buffered), c.error) << c.json;

  const auto cursor = readOk<RenderCursor>(R"({"x": 1, "y": 2, "color": null})");
  EXPECT_EQ(cursor.style, CursorStyle::Block);
  EXPECT_FALSE(cursor.visible);
  EXPECT_EQ(readOk<RenderCursor>(R"({"x": 1, "y": 2, "style": {"bar": {}}})").style, CursorStyle::Bar);

  const auto run = readOk<RenderRun>(R"({"text": "x", "fg": "red", "bg": "#abc", "underline": null,
                                        "width_hint": 3})");
  EXPECT_EQ(run, (RenderRun{"x", "red", "#abc", 0, std::nullopt, 3}));
  EXPECT_FALSE(readOk<RenderRun>(R"({"text": "x", "width_hint": null})").width_hint);
  EXPECT_EQ(readOk<RenderRun>(R"({"text": "x", "underline": {"curly": null}})").underline, UnderlineStyle::Curly);
  EXPECT_EQ(readOk<RenderRow>(R"({"row": 3, "runs": []})"), (RenderRow{3, {}}));
  const auto empty = readOk<RenderImageLayer>(R"({"images": [], "spans": []})");
  EXPECT_EQ(empty, RenderImageLayer{});
  EXPECT_EQ(readOk<RenderImage>(R"({"id": 1, "cols": 2, "rows": 1, "png_base64": "not base64!"})").png_base64,
            "not base64!");
}

TEST(RenderDocuments, ScrollPositions) {
  struct Case {
    std::string offset;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {R"("42")", 42}, {"42", 42}, {R"("+42")", 42}, {R"("")", {}}, {R"("-4")", {}}, {R"("4a")", {}},
      {R"("18446744073709551616")", {}}, {"1.5", {}}, {"18446744073709551616", {}}, {"-1", {}},
  };
  for (const auto& c : cases) {
    auto scroll = read_document<RawScroll>(J(R"({"at_bottom": false, "offset": )" + c.offset + "}"));
    ASSERT_EQ(scroll.ok(), c.value.has_value()) << c.offset;
    if (c.value) {
      EXPECT_EQ(scroll->offset, *c.value);
    }
  }
  EXPECT_EQ(errorOf<RawScroll>(R"({"offset": 1})"), "missing field `at_bottom`");
}

// ---------------------------------------------------------------------------
// Item decoding

TEST(SessionItems, DecodingEdges) {
  struct Case {
    std::string item;
    bool yields;
  };
  const std::string pane = R"({"id": "p", "screen_id": "s", "focused": true})";
  const std::vector<Case> cases = {
      {R"({"kind": "hello"})", false},
      {R"({"kind": "snapshot"})", false},
      {R"({"snapshot": {}})", false},
      {R"({"kind": 1, "changes": []})", false},
      {R"(["snapshot", {}])", true},
      {R"({"kind": "delta", "changes": []})", false},
      {R"(["delta", []])", false},
      {R"({"kind": "delta", "changes": [{"kind": "upsert", "resource": "notification", "value": {}}]})", false},
      {R"({"kind": "delta", "changes": [{"kind": "upsert", "resource": "pane", "value": )" + pane + "}]}", true},
      {R"({"kind": "delta", "changes": [{"kind": 0, "resource": "pane", "value": )" + pane + "}]}", true},
      {R"({"kind": "delta", "changes": [{"kind": 7, "resource": "pane"}, ["upsert", "pane", )" + pane + "]]}", true},
      {R"({"kind": "delta", "changes": [{"kind": -1, "resource": "pane", "value": )" + pane + "}]}", false},
      {R"({"kind": "delta", "changes": [{"kind": "upsert", "resource": "pane"}]})", false},
      // One change without "resource" costs the whole event.
      {R"({"kind": "delta", "changes": [{"kind": "upsert", "value": {}}, {"kind": "upsert", "resource": "pane",
          "value": )" + pane + "}]}", false},
      {R"({"kind": "snapshot", "reset_reason": "gap", "snapshot": {"workspaces": null}})", false},
      {R"(["patch", {"cursor": {"x": 0, "y": 0}}])", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_session(J(c.item)).has_value(), c.yields) << c.item;

  // A failing document costs its change alone.
  auto item = decode_session(J(R"({"kind": "delta", "changes": [
      {"kind": "upsert", "resource": "pane", "value": {"id": "p", "screen_id": "s"}},
      {"kind": "upsert", "resource": "tab", "value": ["tab_a_1", "pane_a_1", null, 0, true, "terminal", "term_a_1"]},
      {"kind": "delete", "resource": "Tab", "id": "tab_a_2"},
      {"kind": "delete", "resource": "tab", "id": "tab_a_3"},
      {"kind": "upsert", "resource": "workspace", "value": ["w", "n", 0, true, 9]}]})"));
  ASSERT_TRUE(item);
  const auto& changes = std::get<SessionItem::Delta>(item->value).changes;
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (Change{Change::Upsert{TabDoc{"tab_a_1", "pane_a_1", std::nullopt, 0, true, "term_a_1"}}}));
  EXPECT_EQ(changes[1], (Change{Change::Delete{ResourceKind::Tab, "tab_a_3"}}));

  // A screen upsert whose layout root has a numeric tag: the change's document
  // is a parsed value, so the root tag must be text; nested nodes may be
  // numbered.
  const std::string screenHead = R"({"kind": "delta", "changes": [{"kind": "upsert", "resource": "screen", "value":
      {"id": "s", "workspace_id": "w", "index": 0, "focused": true, "layout": {"root": )";
  EXPECT_FALSE(decode_session(J(screenHead + R"({"kind": 0, "pane_id": "p", "tab_ids": []}}}}]})")));
  EXPECT_TRUE(decode_session(J(screenHead + R"({"kind": "split", "direction": "vertical", "ratio": 0.5,
      "first": {"kind": 0, "pane_id": "a", "tab_ids": []}, "second": ["leaf", "b", []]}}}}]})")));
}

TEST(RenderItems, DecodingEdges) {
  EXPECT_FALSE(decode_render(J(R"({"kind": "snapshot", "render": {"cursor": {"x": 0, "y": 0}}})")));
  auto patch = decode_render(J(R"({"kind": "patch", "render": {"cursor": {"x": 0, "y": 0}}})"));
  ASSERT_TRUE(patch);
  const auto& p = std::get<RenderItem::Patch>(patch->value);
  EXPECT_FALSE(p.size);
  EXPECT_FALSE(p.default_fg);
  EXPECT_FALSE(p.default_bg);

  auto snapshot = decode_render(J(R"({"kind": "snapshot", "terminal_id": "term_a_1", "render": {
      "size": {"cols": 2, "rows": 1}, "cursor": {"x": 0, "y": 0}, "default_fg": "#ffffff",
      "default_bg": "#000000", "full_reset": false, "rows": [[0, [["ab"]]]]}})"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<RenderItem::Snapshot>(snapshot->value).rows,
            (std::vector<RenderRow>{{0, {RenderRun{"ab", {}, {}, 0, {}, {}}}}}));
  EXPECT_FALSE(decode_render(J(R"({"kind": "snapshot", "render": {"size": {"cols": 2, "rows": 1},
      "cursor": {"x": 0, "y": 0}, "default_fg": null, "default_bg": "#000000"}})")));

  auto scroll = decode_render(J(R"({"kind": "scroll", "scroll": {"offset": "12", "at_bottom": false}})"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(std::get<RenderItem::Scroll>(scroll->value), (RenderItem::Scroll{12, false}));

  for (const char* dropped : {R"({"kind": "resize", "render": {"cursor": {"x": 0, "y": 0}}})", R"({"kind": 0})",
                              R"({"render": {"cursor": {"x": 0, "y": 0}}})", R"({"kind": "patch"})",
                              R"({"kind": "patch", "render": {"cursor": {"x": 0, "y": 0},
                                  "rows": [{"row": 0, "runs": [{"text": "a", "attrs": 1.0}]}]}})"})
    EXPECT_FALSE(decode_render(J(dropped))) << dropped;
  // Neither function knows the other's tags beyond "snapshot".
  EXPECT_FALSE(decode_session(J(R"({"kind": "scroll", "scroll": {"offset": 1, "at_bottom": true}})")));
}

// Damaged lines of real shape: every one either parses or not, and every
// parsed one decodes to an item or to nothing; nothing throws or crashes.
TEST(SessionItems, DamagedLinesAreDroppedQuietly) {
  std::vector<std::string> lines;
  for (const char* name : {"session_snapshot.jsonl", "session_delta.jsonl", "render_stream.jsonl"}) {
    std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/terminal/documents/testdata/" + name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 7u);
  const std::string tokens[] = {"null", "-0", "1.5", "\"x\"", "[]", "{}", "4294967296", "-1", "true"};
  std::mt19937 rng(11);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string line = lines[rng() % lines.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = rng() % line.size();
      if (rng() % 2) {
        line[at] = "{}[],:\"0a-"[rng() % 11];
      } else {
        // Replace one value after a colon with another token.
        const std::size_t colon = line.find(':', at);
        if (colon == std::string::npos) continue;
        std::size_t end = colon + 1;
        while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']') ++end;
        line.replace(colon + 1, end - colon - 1, tokens[rng() % std::size(tokens)]);
      }
    }
    auto envelope = parse_line(line);
    if (!envelope || !envelope->is_object() || !envelope->contains("item")) continue;
    const Json& item = (*envelope)["item"];
    EXPECT_NO_THROW({
      decoded += decode_session(item).has_value();
      decoded += decode_render(item).has_value();
    });
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace
