// Fuzz target: tmux window layouts as the service reads them, in tmux's
// classic form ("b25d,80x24,0,0,0") or the JSON form. A layout that reads
// becomes a screen's layout document, and every split the document names is
// found again by its id, with as many panes in its first part as the
// document shows there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal/multiplexer/layout.hpp"

namespace layout = pelk_tmux::layout;

namespace {

size_t leaves(const nlohmann::json& node) {
  if (!node.is_object()) return 0;
  if (node.value("kind", "") == "leaf") return 1;
  return leaves(node.value("first", nlohmann::json())) + leaves(node.value("second", nlohmann::json()));
}

void checkSplits(const nlohmann::json& node, const layout::Node& root) {
  if (!node.is_object() || node.value("kind", "") != "split") return;
  auto info = layout::find_split("s1", 1, root, node.value("split_id", ""));
  if (!info || info->panes.size() != leaves(node["first"])) std::abort();
  checkSplits(node["first"], root);
  checkSplits(node["second"], root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = layout::parse(text);
  if (!root) return 0;
  const auto panes = root->collect();
  const std::uint32_t active = panes.empty() ? 0 : panes.front();
  for (bool zoomed : {false, true}) {
    auto document = layout::document("s1", 1, *root, active, zoomed);
    (void)document.dump();
    if (!zoomed) checkSplits(document["root"], *root);
  }
  for (const char* id : {"split_s1_1_r", "split_s1_1_rb", "split_s1_1_ra", "split_s1_2_r", "r", ""})
    (void)layout::find_split("s1", 1, *root, id);
  return 0;
}
