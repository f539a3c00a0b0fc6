#pragma once
// The hub's copy of the terminal session: the workspace, screen, pane, tab
// and terminal documents of the session stream, a revision counter, and the
// wire-id table that gives every backend id a small number for headsets.
// Owned by the hub's actor alone.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal/hub/backend.hpp"
#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/documents/item_decoding.hpp"

namespace pelk_bridge::topology {

// Backend id strings numbered from 1 in order of first use; never removed or
// renumbered. 0 means none.
class Ids {
 public:
  std::uint32_t id(const std::string& backend_id);
  // The string behind a wire id; none for 0 or a number not handed out.
  const std::string* lookup(std::uint32_t wire) const;
  bool valid(std::uint32_t wire) const { return wire != 0 && wire <= names_.size(); }
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
};

void collect_leaves(const model::Layout& layout,
                    std::vector<std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>>& out);

class TopologyState {
 public:
  // True when the documents changed (the revision went up by 1).
  bool apply(const model::SessionItem& item);
  pelk_proto::generated::Topology topology();

  pelk_proto::generated::Screen screen(const model::ScreenDoc& doc);
  pelk_proto::generated::Pane pane(const std::string& pane_id, const std::vector<std::string>& tab_ids,
                                   const std::optional<std::string>& active_tab);
  pelk_proto::generated::LayoutNode layout(const model::Layout& layout);

  std::optional<PanePath> pane_path(const std::string& pane_id) const;
  std::optional<PanePath> focused_pane(const std::string& screen_id) const;

  Ids& ids() { return ids_; }
  const Ids& ids() const { return ids_; }
  const model::SessionDoc& session() const { return session_; }
  std::uint32_t revision() const { return revision_; }
  bool has_terminal(const std::string& backend_id) const;

 private:
  bool apply_change(const model::Change& change);
  model::SessionDoc session_;
  Ids ids_;
  std::uint32_t revision_ = 0;
};

}  // namespace pelk_bridge::topology
