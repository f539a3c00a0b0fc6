#pragma once
// The resource tree that clients of the terminal service see: workspaces,
// screens, panes, tabs, terminals, frontend projections and notifications,
// each a JSON document under a stable id; and the ordered change list between
// two trees (upserts parents first, deletes children first).
#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/multiplexer/model.hpp"

namespace pelk_tmux::model {

// The kind names in kind order.
inline constexpr std::array<std::string_view, 7> kKinds = {"workspace", "screen",  "pane",        "tab",
                                                             "terminal",  "frontend_projection", "notification"};

class Resources {
 public:
  // Appends the id to the kind's order and puts the document under it.
  void add(std::string_view kind, std::string id, nlohmann::json document);
  const nlohmann::json* get(std::string_view kind, std::string_view id) const;
  // Documents of a kind in the order they were added.
  std::vector<nlohmann::json> list(std::string_view kind) const;
  // The change objects that turn `previous` into this set.
  std::vector<nlohmann::json> changes(const Resources& previous) const;

  bool operator==(const Resources&) const = default;

 private:
  std::map<std::string, std::map<std::string, nlohmann::json, std::less<>>, std::less<>> values_;
  std::map<std::string, std::vector<std::string>, std::less<>> order_;
};

struct ResourceInputs {
  std::string session_id;                    // the terminal service's own session id
  std::vector<std::string> workspace_order;  // from the projection store
  std::optional<std::string> focused_workspace;
  std::map<std::string, nlohmann::json> projections;  // key -> snapshot document
};

Resources resources(const Model& model, const ResourceInputs& inputs);

}  // namespace pelk_tmux::model
