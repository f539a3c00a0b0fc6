#include "terminal/multiplexer/layout.hpp"

#include "common/json_reading.hpp"

#include <algorithm>

#include "terminal/multiplexer/ids.hpp"
#include "terminal/multiplexer/utf8.hpp"

namespace pelk_tmux::layout {

using nlohmann::json;

Node Node::make_leaf(std::uint32_t pane, std::uint32_t width, std::uint32_t height) {
  Node n;
  n.leaf = true;
  n.pane = pane;
  n.width = width;
  n.height = height;
  return n;
}

Node Node::make_split(std::vector<Node> children, std::uint32_t width, std::uint32_t height, bool horizontal) {
  Node n;
  n.leaf = false;
  n.children = std::move(children);
  n.width = width;
  n.height = height;
  n.horizontal = horizontal;
  return n;
}

void Node::collect(std::vector<std::uint32_t>& out) const {
  if (leaf) {
    out.push_back(pane);
    return;
  }
  for (const auto& c : children) c.collect(out);
}

std::vector<std::uint32_t> Node::collect() const {
  std::vector<std::uint32_t> out;
  collect(out);
  return out;
}

namespace {

// tmux's classic layout form.
struct Classic {
  std::string_view text;
  std::size_t pos = 0;

  bool eat(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }

  std::optional<std::uint32_t> number() {
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      if (value > 0xFFFFFFFFull) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  std::optional<Node> cell(int depth = 0) {
    if (depth > 256) return std::nullopt;  // deeper than any real window
    auto w = number();
    if (!w || !eat('x')) return std::nullopt;
    auto h = number();
    if (!h || !eat(',')) return std::nullopt;
    if (!number() || !eat(',')) return std::nullopt;
    if (!number()) return std::nullopt;
    if (eat(',')) {
      auto p = number();
      if (!p) return std::nullopt;
      return Node::make_leaf(*p, *w, *h);
    }
    char close;
    bool horizontal;
    if (eat('{')) {
      close = '}';
      horizontal = true;
    } else if (eat('[')) {
      close = ']';
      horizontal = false;
    } else {
      return std::nullopt;
    }
    std::vector<Node> children;
    for (;;) {
      auto child = cell(depth + 1);
      if (!child) return std::nullopt;
      children.push_back(std::move(*child));
      if (eat(',')) continue;
      if (eat(close)) break;
      return std::nullopt;
    }
    return Node::make_split(std::move(children), *w, *h, horizontal);
  }
};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint32_t> json_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<Node> json_node_depth(const json& value, int depth) {
  if (depth > 256 || !value.is_object()) return std::nullopt;
  auto wi = value.find("w"), hi = value.find("h"), ti = value.find("t");
  if (wi == value.end() || hi == value.end() || ti == value.end()) return std::nullopt;
  auto w = json_u32(*wi), h = json_u32(*hi);
  if (!w || !h || !ti->is_string()) return std::nullopt;
  const std::string& t = ti->get_ref<const std::string&>();
  if (t == "h" || t == "v") {
    auto ci = value.find("c");
    if (ci == value.end() || !ci->is_array()) return std::nullopt;
    std::vector<Node> children;
    for (const auto& e : *ci) {
      if (auto n = json_node_depth(e, depth + 1)) children.push_back(std::move(*n));
    }
    if (children.empty()) return std::nullopt;
    if (children.size() == 1) return std::move(children.front());
    return Node::make_split(std::move(children), *w, *h, t == "h");
  }
  if (t == "p") {
    auto ii = value.find("I");
    if (ii == value.end() || !ii->is_string()) return std::nullopt;
    std::string_view id = ii->get_ref<const std::string&>();
    if (!id.starts_with('%')) return std::nullopt;
    Classic c{id.substr(1)};
    auto p = c.number();
    if (!p || c.pos != c.text.size()) return std::nullopt;
    return Node::make_leaf(*p, *w, *h);
  }
  return std::nullopt;
}

std::string split_id(std::string_view scope, std::uint32_t window, const std::string& path) {
  return "split_" + std::string(scope) + "_" + std::to_string(window) + "_" + path;
}

std::optional<SplitInfo> walk(std::string_view scope, std::uint32_t window, const std::vector<Node>& children,
                              std::size_t first, bool horizontal, const std::string& path, std::string_view wanted) {
  std::size_t n = children.size() - std::min(first, children.size());
  if (n == 0) return std::nullopt;
  const Node& c0 = children[first];
  if (n == 1) {
    if (c0.leaf) return std::nullopt;
    return walk(scope, window, c0.children, 0, c0.horizontal, path, wanted);
  }
  if (split_id(scope, window, path) == wanted) {
    SplitInfo info;
    info.panes = c0.collect();
    info.horizontal = horizontal;
    std::uint64_t total = n - 1;
    for (std::size_t i = first; i < children.size(); ++i) total += children[i].size(horizontal);
    info.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFull));
    return info;
  }
  if (!c0.leaf) {
    if (auto r = walk(scope, window, c0.children, 0, c0.horizontal, path + "a", wanted)) return r;
  }
  return walk(scope, window, children, first + 1, horizontal, path + "b", wanted);
}

}  // namespace

std::optional<Node> parse(std::string_view input) {
  std::string_view text = pelk_tmux::text::trim_unicode(input);
  if (!text.empty() && text.front() == '{') {
    json value = ombrel::readJsonOrDiscarded(text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto l = value.find("L");
    if (l == value.end()) return std::nullopt;
    return json_node(*l);
  }
  auto comma = text.find(',');
  if (comma != 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!hex_digit(text[i])) return std::nullopt;
  }
  Classic c{text.substr(5)};
  auto node = c.cell();
  if (!node || c.pos != c.text.size()) return std::nullopt;
  return node;
}

std::optional<Node> json_node(const json& value) { return json_node_depth(value, 0); }

json leaf(std::string_view scope, std::uint32_t pane) {
  std::string tab = ids::tab(scope, pane);
  return json{{"kind", "leaf"}, {"pane_id", ids::pane(scope, pane)}, {"tab_ids", json::array({tab})},
              {"active_tab_id", tab}};
}

json split_json(std::string_view scope, std::uint32_t window, const std::vector<Node>& children, std::size_t first,
                bool horizontal, const std::string& path) {
  std::size_t n = children.size() - std::min(first, children.size());
  if (n == 0) return nullptr;
  const Node& c0 = children[first];
  if (n == 1) {
    if (c0.leaf) return leaf(scope, c0.pane);
    return split_json(scope, window, c0.children, 0, c0.horizontal, path);
  }
  auto floor1 = [&](const Node& c) { return static_cast<double>(std::max<std::uint32_t>(c.size(horizontal), 1)); };
  double head = floor1(c0);
  double rest = 0;
  for (std::size_t i = first + 1; i < children.size(); ++i) rest += floor1(children[i]);
  double ratio = std::clamp(head / (head + rest), 0.01, 0.99);
  json firstDoc = c0.leaf ? leaf(scope, c0.pane) : split_json(scope, window, c0.children, 0, c0.horizontal, path + "a");
  json secondDoc = split_json(scope, window, children, first + 1, horizontal, path + "b");
  return json{{"kind", "split"},
              {"split_id", split_id(scope, window, path)},
              {"direction", horizontal ? "horizontal" : "vertical"},
              {"ratio", ratio},
              {"first", std::move(firstDoc)},
              {"second", std::move(secondDoc)}};
}

json document(std::string_view scope, std::uint32_t window, const Node& root, std::uint32_t activePane, bool zoomed) {
  std::string active = ids::pane(scope, activePane);
  json rootDoc;
  if (zoomed) {
    rootDoc = leaf(scope, activePane);
  } else if (root.leaf) {
    rootDoc = leaf(scope, root.pane);
  } else {
    rootDoc = split_json(scope, window, root.children, 0, root.horizontal, "r");
  }
  return json{{"version", 1},
              {"screen_id", ids::screen(scope, window)},
              {"active_pane_id", active},
              {"zoomed_pane_id", zoomed ? json(active) : json(nullptr)},
              {"root", std::move(rootDoc)}};
}

std::optional<SplitInfo> find_split(std::string_view scope, std::uint32_t window, const Node& root,
                                    std::string_view splitId) {
  if (root.leaf) return std::nullopt;
  return walk(scope, window, root.children, 0, root.horizontal, "r", splitId);
}

}  // namespace pelk_tmux::layout
