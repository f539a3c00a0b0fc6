#include "terminal/hub/topology.hpp"

#include <algorithm>
#include <limits>

namespace pelk_bridge::topology {

namespace gen = pelk_proto::generated;

std::uint32_t Ids::id(const std::string& backend_id) {
  auto it = numbers_.find(backend_id);
  if (it != numbers_.end()) return it->second;
  names_.push_back(backend_id);
  const auto wire = static_cast<std::uint32_t>(names_.size());
  numbers_.emplace(backend_id, wire);
  return wire;
}

const std::string* Ids::lookup(std::uint32_t wire) const {
  if (!valid(wire)) return nullptr;
  return &names_[wire - 1];
}

namespace {

template <class Doc>
bool upsert(std::vector<Doc>& list, const Doc& doc) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Doc& d) { return d.id == doc.id; });
  if (it == list.end()) {
    list.push_back(doc);
    return true;
  }
  if (*it == doc) return false;
  *it = doc;
  return true;
}

template <class Doc>
bool remove(std::vector<Doc>& list, const std::string& id) {
  const auto before = list.size();
  std::erase_if(list, [&](const Doc& d) { return d.id == id; });
  return list.size() != before;
}

}  // namespace

bool TopologyState::apply_change(const model::Change& change) {
  if (auto* up = std::get_if<model::Change::Upsert>(&change.value)) {
    return std::visit(
        [&](const auto& doc) -> bool {
          using D = std::decay_t<decltype(doc)>;
          if constexpr (std::is_same_v<D, model::WorkspaceDoc>) return upsert(session_.workspaces, doc);
          else if constexpr (std::is_same_v<D, model::ScreenDoc>) return upsert(session_.screens, doc);
          else if constexpr (std::is_same_v<D, model::PaneDoc>) return upsert(session_.panes, doc);
          else if constexpr (std::is_same_v<D, model::TabDoc>) return upsert(session_.tabs, doc);
          else return upsert(session_.terminals, doc);
        },
        up->entity);
  }
  const auto& del = std::get<model::Change::Delete>(change.value);
  switch (del.kind) {
    case model::ResourceKind::Workspace: return remove(session_.workspaces, del.id);
    case model::ResourceKind::Screen: return remove(session_.screens, del.id);
    case model::ResourceKind::Pane: return remove(session_.panes, del.id);
    case model::ResourceKind::Tab: return remove(session_.tabs, del.id);
    case model::ResourceKind::Terminal: return remove(session_.terminals, del.id);
  }
  return false;
}

bool TopologyState::apply(const model::SessionItem& item) {
  bool changed = false;
  if (auto* snapshot = std::get_if<model::SessionItem::Snapshot>(&item.value)) {
    if (snapshot->session == session_) return false;
    session_ = snapshot->session;
    changed = true;
  } else {
    for (const auto& change : std::get<model::SessionItem::Delta>(item.value).changes)
      if (apply_change(change)) changed = true;
  }
  if (changed) ++revision_;
  return changed;
}

bool TopologyState::has_terminal(const std::string& backend_id) const {
  return std::any_of(session_.terminals.begin(), session_.terminals.end(),
                     [&](const model::TerminalDoc& t) { return t.id == backend_id; });
}

void collect_leaves(const model::Layout& layout,
                    std::vector<std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>>& out) {
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, model::Layout::Leaf>) {
          out.emplace_back(node.pane_id, node.tab_ids, node.active_tab_id);
        } else if constexpr (std::is_same_v<N, model::Layout::Split>) {
          collect_leaves(*node.first, out);
          collect_leaves(*node.second, out);
        } else if constexpr (std::is_same_v<N, model::Layout::Stack>) {
          for (const auto& pane : node.pane_ids) out.emplace_back(pane, std::vector<std::string>{}, std::nullopt);
        } else {
          for (const auto& column : node.columns) collect_leaves(*column.root, out);
        }
      },
      layout.node);
}

gen::LayoutNode TopologyState::layout(const model::Layout& layout) {
  gen::LayoutNode out;
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, model::Layout::Leaf>) {
          out.set_kind(1);
          out.set_pane(ids_.id(node.pane_id));
        } else if constexpr (std::is_same_v<N, model::Layout::Split>) {
          out.set_kind(0);
          out.set_direction(static_cast<int>(node.direction));
          out.set_ratio(static_cast<float>(node.ratio));
          *out.add_children() = this->layout(*node.first);
          *out.add_children() = this->layout(*node.second);
        } else if constexpr (std::is_same_v<N, model::Layout::Stack>) {
          out.set_kind(2);
          for (const auto& pane : node.pane_ids) {
            auto* leaf = out.add_children();
            leaf->set_kind(1);
            leaf->set_pane(ids_.id(pane));
          }
          out.set_pane(ids_.id(node.expanded_pane_id));
        } else {
          out.set_kind(3);
          for (const auto& column : node.columns) *out.add_children() = this->layout(*column.root);
          for (const auto& column : node.columns) out.add_widths(static_cast<float>(column.width));
        }
      },
      layout.node);
  return out;
}

gen::Pane TopologyState::pane(const std::string& pane_id, const std::vector<std::string>& tab_ids,
                              const std::optional<std::string>& active_tab) {
  gen::Pane out;
  for (const auto& tab_id : tab_ids) {
    auto doc = std::find_if(session_.tabs.begin(), session_.tabs.end(), [&](const auto& t) { return t.id == tab_id; });
    if (doc == session_.tabs.end()) continue;
    gen::Tab tab;
    tab.set_terminal(doc->terminal ? ids_.id(*doc->terminal) : 0);
    if (doc->name) {
      tab.set_title(*doc->name);
    } else if (doc->terminal) {
      auto term = std::find_if(session_.terminals.begin(), session_.terminals.end(),
                               [&](const auto& t) { return t.id == *doc->terminal; });
      if (term != session_.terminals.end()) tab.set_title(term->title);
    }
    tab.set_id(ids_.id(doc->id));
    tab.set_backend_id(doc->id);
    *out.add_tabs() = std::move(tab);
  }
  if (active_tab) out.set_active_tab(ids_.id(*active_tab));
  else if (out.tabs_size() > 0) out.set_active_tab(out.tabs(0).id());
  out.set_id(ids_.id(pane_id));
  out.set_backend_id(pane_id);
  return out;
}

gen::Screen TopologyState::screen(const model::ScreenDoc& doc) {
  gen::Screen out;
  std::vector<std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>> leaves;
  collect_leaves(doc.layout, leaves);
  for (const auto& [pane_id, tab_ids, active] : leaves) *out.add_panes() = pane(pane_id, tab_ids, active);
  out.set_id(ids_.id(doc.id));
  out.set_backend_id(doc.id);
  out.set_title(doc.name ? *doc.name : "Screen " + std::to_string(static_cast<std::uint64_t>(doc.index) + 1));
  out.set_workspace(ids_.id(doc.workspace_id));
  *out.mutable_layout() = layout(doc.layout);
  for (const auto& p : session_.panes) {
    if (p.screen_id == doc.id && p.focused) {
      out.set_focused_pane(ids_.id(p.id));
      break;
    }
  }
  return out;
}

gen::Topology TopologyState::topology() {
  std::vector<const model::WorkspaceDoc*> workspaces;
  for (const auto& w : session_.workspaces) workspaces.push_back(&w);
  std::stable_sort(workspaces.begin(), workspaces.end(), [](auto* a, auto* b) { return a->index < b->index; });

  auto workspace_rank = [&](const std::string& id) -> std::uint64_t {
    auto it = std::find_if(session_.workspaces.begin(), session_.workspaces.end(), [&](auto& w) { return w.id == id; });
    return it == session_.workspaces.end() ? std::numeric_limits<std::uint64_t>::max() : it->index;
  };
  std::vector<const model::ScreenDoc*> screens;
  for (const auto& s : session_.screens) screens.push_back(&s);
  std::stable_sort(screens.begin(), screens.end(), [&](auto* a, auto* b) {
    auto ra = workspace_rank(a->workspace_id), rb = workspace_rank(b->workspace_id);
    if (ra != rb) return ra < rb;
    return a->index < b->index;
  });

  const model::ScreenDoc* active = nullptr;
  for (auto* w : workspaces) {
    if (!w->focused) continue;
    for (auto* s : screens)
      if (s->focused && s->workspace_id == w->id) {
        active = s;
        break;
      }
    break;
  }
  if (!active)
    for (auto* s : screens)
      if (s->focused) {
        active = s;
        break;
      }

  gen::Topology out;
  for (auto* w : workspaces) {
    auto* ws = out.add_workspaces();
    ws->set_id(ids_.id(w->id));
    ws->set_backend_id(w->id);
    ws->set_title(w->name);
  }
  for (auto* s : screens) *out.add_screens() = screen(*s);
  for (const auto& t : session_.terminals) {
    auto* term = out.add_terminals();
    term->set_id(ids_.id(t.id));
    term->set_backend_id(t.id);
    term->set_cols(t.cols);
    term->set_rows(t.rows);
    term->set_title(t.title);
    term->set_running(t.running);
  }
  out.set_revision(revision_);
  out.set_active_screen(active ? ids_.id(active->id) : 0);
  return out;
}

std::optional<PanePath> TopologyState::pane_path(const std::string& pane_id) const {
  auto pane = std::find_if(session_.panes.begin(), session_.panes.end(), [&](auto& p) { return p.id == pane_id; });
  if (pane == session_.panes.end()) return std::nullopt;
  auto screen =
      std::find_if(session_.screens.begin(), session_.screens.end(), [&](auto& s) { return s.id == pane->screen_id; });
  if (screen == session_.screens.end()) return std::nullopt;
  return PanePath{screen->workspace_id, screen->id, pane_id};
}

std::optional<PanePath> TopologyState::focused_pane(const std::string& screen_id) const {
  for (const auto& p : session_.panes)
    if (p.screen_id == screen_id && p.focused) return pane_path(p.id);
  return std::nullopt;
}

}  // namespace pelk_bridge::topology
