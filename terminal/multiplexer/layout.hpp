#pragma once
// tmux window layouts: the layout string read into a pane tree, the layout
// document of a screen (every split with exactly two parts, named by its path
// "r", "ra", "rb", ...), and finding a split again by its id.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk_tmux::layout {

struct Node {
  bool leaf = true;
  std::uint32_t pane = 0;  // leaf only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool horizontal = false;     // split only: children side by side
  std::vector<Node> children;  // split only

  static Node make_leaf(std::uint32_t pane, std::uint32_t width, std::uint32_t height);
  static Node make_split(std::vector<Node> children, std::uint32_t width, std::uint32_t height, bool horizontal);

  // Size along an axis: the width when horizontal, else the height.
  std::uint32_t size(bool horizontalAxis) const { return horizontalAxis ? width : height; }
  // Pane numbers of this subtree, depth first, in order.
  std::vector<std::uint32_t> collect() const;
  void collect(std::vector<std::uint32_t>& out) const;
  bool operator==(const Node&) const = default;
};

// Reads a layout string: tmux's classic form ("b25d,80x24,0,0,0") or the JSON
// form ({"L": ...}). Nothing when it reads as neither.
std::optional<Node> parse(std::string_view text);

// The layout document of one screen.
nlohmann::json document(std::string_view scope, std::uint32_t window, const Node& root, std::uint32_t activePane,
                        bool zoomed);

struct SplitInfo {
  std::vector<std::uint32_t> panes;  // leaves of the split's first part
  bool horizontal = false;
  std::uint32_t total = 0;  // cells of all parts plus one separator between each two
};

std::optional<SplitInfo> find_split(std::string_view scope, std::uint32_t window, const Node& root,
                                    std::string_view splitId);

// Inner pieces, exposed for tests.
std::optional<Node> json_node(const nlohmann::json& value);
nlohmann::json leaf(std::string_view scope, std::uint32_t pane);
nlohmann::json split_json(std::string_view scope, std::uint32_t window, const std::vector<Node>& children,
                          std::size_t first, bool horizontal, const std::string& path);

}  // namespace pelk_tmux::layout
