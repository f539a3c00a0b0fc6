#pragma once
// The styled runs of one rendered row cut into grapheme cells and grouped
// again into headset runs, so that a headset can place every cluster on the
// cell grid without Unicode's width rules:
//   width_hint 0: cells of one code point, one column each
//   width_hint 1: one cell of several code points, one column
//   width_hint 2: cells of one code point, two columns each
//   width_hint 3: one cell of several code points, two columns
// Cells past the column limit are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/documents/render_documents.hpp"

namespace pelk_bridge::cells {

std::vector<pelk_proto::generated::Run> wire_runs(const std::vector<model::RenderRun>& runs, std::uint32_t limit);

// "#rrggbb" → 0xFFrrggbb; anything else (absent included) → 0.
std::uint32_t wire_colour(const std::optional<std::string>& colour);
// A colour that reads, or none.
std::optional<std::uint32_t> read_colour(std::string_view colour);
// Render attribute bits → wire bits (underline adds 0x04).
std::uint32_t wire_attrs(std::uint32_t attrs, bool underlined);
// The display width of one grapheme cluster: 0, 1 or 2 and more.
int cluster_width(std::string_view cluster);

}  // namespace pelk_bridge::cells
