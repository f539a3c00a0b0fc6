#pragma once
// Layout trees: how the panes of one screen are arranged, as the terminal
// service sends them in every screen document under "layout".
//
//   {"kind": "leaf", "pane_id", "tab_ids", "active_tab_id"?}
//   {"kind": "split", "direction": "horizontal"|"vertical", "ratio", "first", "second"}
//   {"kind": "stack", "pane_ids", "expanded_pane_id"}
//   {"kind": "viewport", "columns": [{"width", "root"}]}
//
// A tree is a plain value: every node owns its children, copies are deep and
// equality is structural (ratios and widths compared as floating-point
// numbers, so 0.0 equals -0.0).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "terminal/documents/box.hpp"
#include "terminal/documents/document_reading.hpp"

namespace pelk_bridge::model {

// "horizontal": first lies left of second; "vertical": first lies above.
enum class SplitDirection : std::uint8_t { Horizontal = 0, Vertical = 1 };

struct Layout;

struct LayoutColumn {
  double width = 0;
  Box<Layout> root;
  bool operator==(const LayoutColumn&) const = default;
};

struct Layout {
  // One pane with its tabs and the tab shown.
  struct Leaf {
    std::string pane_id;
    std::vector<std::string> tab_ids;
    std::optional<std::string> active_tab_id;
    bool operator==(const Leaf&) const = default;
  };
  // An area divided in two; `ratio` is the share `first` takes.
  struct Split {
    SplitDirection direction = SplitDirection::Horizontal;
    double ratio = 0;
    Box<Layout> first;
    Box<Layout> second;
    bool operator==(const Split&) const = default;
  };
  struct Stack {
    std::vector<std::string> pane_ids;
    std::string expanded_pane_id;
    bool operator==(const Stack&) const = default;
  };
  struct Viewport {
    std::vector<LayoutColumn> columns;
    bool operator==(const Viewport&) const = default;
  };

  // Variant numbers: 0 leaf, 1 split, 2 stack, 3 viewport.
  std::variant<Leaf, Split, Stack, Viewport> node;

  bool operator==(const Layout&) const = default;
};

}  // namespace pelk_bridge::model

namespace pelk_bridge::protocol {

// A layout document as the screen carries it; only its root is kept.
struct RawLayoutDocument {
  model::Layout root;
  bool operator==(const RawLayoutDocument&) const = default;
};

template <>
model::SplitDirection read_value<model::SplitDirection>(const Json& value, Form form);
template <>
model::Layout read_value<model::Layout>(const Json& value, Form form);
template <>
model::LayoutColumn read_value<model::LayoutColumn>(const Json& value, Form form);
template <>
RawLayoutDocument read_value<RawLayoutDocument>(const Json& value, Form form);

}  // namespace pelk_bridge::protocol
