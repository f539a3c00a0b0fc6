#include "terminal/multiplexer/resources.hpp"

#include <algorithm>

#include "terminal/multiplexer/ids.hpp"

namespace pelk_tmux::model {

using nlohmann::json;

void Resources::add(std::string_view kind, std::string id, json document) {
  auto& ids = order_[std::string(kind)];
  ids.push_back(id);
  values_[std::string(kind)][std::move(id)] = std::move(document);
}

const json* Resources::get(std::string_view kind, std::string_view id) const {
  auto k = values_.find(kind);
  if (k == values_.end()) return nullptr;
  auto d = k->second.find(id);
  return d == k->second.end() ? nullptr : &d->second;
}

std::vector<json> Resources::list(std::string_view kind) const {
  std::vector<json> out;
  auto o = order_.find(kind);
  if (o == order_.end()) return out;
  for (const auto& id : o->second) {
    if (const json* d = get(kind, id)) out.push_back(*d);
  }
  return out;
}

std::vector<json> Resources::changes(const Resources& previous) const {
  std::vector<json> out;
  for (std::string_view kind : kKinds) {
    auto o = order_.find(kind);
    if (o == order_.end()) continue;
    for (const auto& id : o->second) {
      const json* now = get(kind, id);
      if (!now) continue;
      const json* before = previous.get(kind, id);
      if (before && *before == *now) continue;
      out.push_back(json{{"kind", "upsert"}, {"resource", kind}, {"id", id}, {"value", *now}});
    }
  }
  for (auto k = kKinds.rbegin(); k != kKinds.rend(); ++k) {
    auto prev = previous.values_.find(*k);
    if (prev == previous.values_.end()) continue;
    for (const auto& [id, doc] : prev->second) {  // ascending byte order of ids
      if (!get(*k, id)) out.push_back(json{{"kind", "delete"}, {"resource", *k}, {"id", id}});
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["sequence"] = i;
  return out;
}

namespace {

json name_or_null(const std::optional<std::string>& name) { return name ? json(*name) : json(nullptr); }

}  // namespace

Resources resources(const Model& model, const ResourceInputs& inputs) {
  Resources set;
  const std::string& scope = model.id_scope;
  auto sessions = model.ordered_sessions(inputs.workspace_order);

  std::optional<std::string> focused;
  if (inputs.focused_workspace) {
    for (const auto* s : sessions) {
      if (ids::workspace(scope, s->id) == *inputs.focused_workspace) focused = inputs.focused_workspace;
    }
  }
  if (!focused && !sessions.empty()) focused = ids::workspace(scope, sessions.front()->id);

  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const SessionRow& s = *sessions[i];
    std::string wsId = ids::workspace(scope, s.id);
    set.add("workspace", wsId,
            json{{"id", wsId},
                 {"session_id", inputs.session_id},
                 {"name", s.workspace_name ? *s.workspace_name : s.name},
                 {"index", i},
                 {"focused", focused && *focused == wsId}});

    for (const WindowRow* w : model.session_windows(s.id)) {
      const PaneRow* active = model.active_pane(w->id);
      if (!active) continue;
      bool usable = false;
      if (w->layout) {
        usable = true;
        for (auto p : w->layout->collect()) {
          if (!model.pane(p)) {
            usable = false;
            break;
          }
        }
      }
      layout::Node effective = usable ? *w->layout : layout::Node::make_leaf(active->id, w->width, w->height);
      std::string screenId = ids::screen(scope, w->id);
      set.add("screen", screenId,
              json{{"id", screenId},
                   {"workspace_id", wsId},
                   {"name", w->automatic_rename ? json(nullptr) : json(w->name)},
                   {"index", w->index},
                   {"focused", w->active},
                   {"layout", layout::document(scope, w->id, effective, active->id, w->zoomed)}});

      std::vector<std::uint32_t> leafOrder = effective.collect();
      std::vector<std::pair<std::size_t, const PaneRow*>> panes;
      for (const auto& p : model.panes) {
        if (p.window != w->id) continue;
        auto it = std::find(leafOrder.begin(), leafOrder.end(), p.id);
        std::size_t pos = it == leafOrder.end() ? leafOrder.size() : static_cast<std::size_t>(it - leafOrder.begin());
        panes.emplace_back(pos, &p);
      }
      std::stable_sort(panes.begin(), panes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [pos, p] : panes) {
        std::string paneId = ids::pane(scope, p->id);
        std::string tabId = ids::tab(scope, p->id);
        std::string termId = ids::terminal(scope, p->id);
        set.add("pane", paneId,
                json{{"id", paneId},
                     {"screen_id", screenId},
                     {"name", name_or_null(p->pane_name)},
                     {"focused", p->active},
                     {"zoomed", w->zoomed && p->active}});
        set.add("tab", tabId,
                json{{"id", tabId},
                     {"pane_id", paneId},
                     {"name", name_or_null(p->tab_name)},
                     {"index", 0},
                     {"focused", p->active},
                     {"content_kind", "terminal"},
                     {"content_id", termId}});
        std::string title = (p->title.empty() || p->title == p->host) ? std::string() : p->title;
        set.add("terminal", termId,
                json{{"id", termId},
                     {"tab_ids", json::array({tabId})},
                     {"title", title},
                     {"cwd", p->current_path},
                     {"cols", std::max<std::uint16_t>(p->width, 1)},
                     {"rows", std::max<std::uint16_t>(p->height, 1)},
                     {"running", !p->dead},
                     {"lifecycle", p->dead ? "exited" : "running"}});
      }
    }
  }
  for (const auto& [key, doc] : inputs.projections) set.add("frontend_projection", key, doc);
  return set;
}

}  // namespace pelk_tmux::model
