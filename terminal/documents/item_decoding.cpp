#include "terminal/documents/item_decoding.hpp"

namespace pelk_bridge::protocol {

using namespace reading;
using namespace model;

namespace {

constexpr std::array<std::string_view, 2> kEventTags{"snapshot", "delta"};
constexpr std::array<std::string_view, 2> kChangeTags{"upsert", "delete"};
constexpr std::array<std::string_view, 3> kAttachTags{"snapshot", "patch", "scroll"};
constexpr UnionNames kEventNames{"internally tagged enum RawEvent", kEventTags, true};
constexpr UnionNames kChangeNames{"internally tagged enum RawChange", kChangeTags, true};
constexpr UnionNames kAttachNames{"internally tagged enum RawAttachItem", kAttachTags, true};

constexpr std::array<Field<RawEvent::Snapshot>, 1> kEventSnapshotFields{{
    {"snapshot", Presence::Required,
     [](RawEvent::Snapshot& r, const Json& v, Form f) { r.snapshot = read_value<RawResources>(v, f); }},
}};

constexpr std::array<Field<RawEvent::Delta>, 1> kEventDeltaFields{{
    {"changes", Presence::Required,
     [](RawEvent::Delta& r, const Json& v, Form f) {
       r.changes = read_list<RawChange>(v, f, [](const Json& e, Form ef) { return read_value<RawChange>(e, ef); });
     }},
}};

constexpr std::array<Field<RawChange::Upsert>, 2> kUpsertFields{{
    {"resource", Presence::Required, [](RawChange::Upsert& r, const Json& v, Form) { r.resource = read_text(v); }},
    {"value", Presence::Required, [](RawChange::Upsert& r, const Json& v, Form) { r.value = v; }},
}};

constexpr std::array<Field<RawChange::Delete>, 2> kDeleteFields{{
    {"resource", Presence::Required, [](RawChange::Delete& r, const Json& v, Form) { r.resource = read_text(v); }},
    {"id", Presence::Required, [](RawChange::Delete& r, const Json& v, Form) { r.id = read_text(v); }},
}};

template <class Variant>
constexpr std::array<Field<Variant>, 1> kRenderFieldOf{{
    {"render", Presence::Required, [](Variant& r, const Json& v, Form f) { r.render = read_value<RawRender>(v, f); }},
}};

constexpr std::array<Field<RawAttachItem::Scroll>, 1> kScrollItemFields{{
    {"scroll", Presence::Required,
     [](RawAttachItem::Scroll& r, const Json& v, Form f) { r.scroll = read_value<RawScroll>(v, f); }},
}};

constexpr Form kInner = Form::Buffered;

}  // namespace

template <>
RawChange read_value<RawChange>(const Json& value, Form form) {
  const Chosen chosen = read_tag(value, form, kChangeNames);
  switch (chosen.index) {
    case 0:
      return {read_record(chosen.source, kInner, {"", "struct variant RawChange::Upsert with 2 elements"},
                          kUpsertFields)};
    case 1:
      return {read_record(chosen.source, kInner, {"", "struct variant RawChange::Delete with 2 elements"},
                          kDeleteFields)};
    default:
      read_other(chosen.source);
      return {RawChange::Other{}};
  }
}

template <>
RawEvent read_value<RawEvent>(const Json& value, Form form) {
  const Chosen chosen = read_tag(value, form, kEventNames);
  switch (chosen.index) {
    case 0:
      return {read_record(chosen.source, kInner, {"", "struct variant RawEvent::Snapshot with 1 element"},
                          kEventSnapshotFields)};
    case 1:
      return {read_record(chosen.source, kInner, {"", "struct variant RawEvent::Delta with 1 element"},
                          kEventDeltaFields)};
    default:
      read_other(chosen.source);
      return {RawEvent::Other{}};
  }
}

template <>
RawAttachItem read_value<RawAttachItem>(const Json& value, Form form) {
  const Chosen chosen = read_tag(value, form, kAttachNames);
  switch (chosen.index) {
    case 0:
      return {read_record(chosen.source, kInner, {"", "struct variant RawAttachItem::Snapshot with 1 element"},
                          kRenderFieldOf<RawAttachItem::Snapshot>)};
    case 1:
      return {read_record(chosen.source, kInner, {"", "struct variant RawAttachItem::Patch with 1 element"},
                          kRenderFieldOf<RawAttachItem::Patch>)};
    case 2:
      return {read_record(chosen.source, kInner, {"", "struct variant RawAttachItem::Scroll with 1 element"},
                          kScrollItemFields)};
    default:
      read_other(chosen.source);
      return {RawAttachItem::Other{}};
  }
}

std::optional<ResourceKind> kind(std::string_view resource) {
  if (resource == "workspace") return ResourceKind::Workspace;
  if (resource == "screen") return ResourceKind::Screen;
  if (resource == "pane") return ResourceKind::Pane;
  if (resource == "tab") return ResourceKind::Tab;
  if (resource == "terminal") return ResourceKind::Terminal;
  return std::nullopt;
}

std::optional<Entity> read_entity(ResourceKind resourceKind, const Json& value) {
  // A change's document is read as the parsed value it is.
  constexpr Form form = Form::Parsed;
  try {
    switch (resourceKind) {
      case ResourceKind::Workspace: return Entity{read_value<WorkspaceDoc>(value, form)};
      case ResourceKind::Screen: return Entity{convert_screen(read_value<RawScreen>(value, form))};
      case ResourceKind::Pane: return Entity{read_value<PaneDoc>(value, form)};
      case ResourceKind::Tab: return Entity{convert_tab(read_value<RawTab>(value, form))};
      case ResourceKind::Terminal: return Entity{read_value<TerminalDoc>(value, form)};
    }
  } catch (const ReadError&) {
  }
  return std::nullopt;
}

namespace {

std::optional<Change> convertChange(RawChange& change) {
  if (auto* upsert = std::get_if<RawChange::Upsert>(&change.value)) {
    const auto resourceKind = kind(upsert->resource);
    if (!resourceKind) return std::nullopt;
    auto entity = read_entity(*resourceKind, upsert->value);
    if (!entity) return std::nullopt;
    return Change{Change::Upsert{std::move(*entity)}};
  }
  if (auto* removal = std::get_if<RawChange::Delete>(&change.value)) {
    const auto resourceKind = kind(removal->resource);
    if (!resourceKind) return std::nullopt;
    return Change{Change::Delete{*resourceKind, std::move(removal->id)}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SessionItem> decode_session(const Json& item) {
  auto event = read_document<RawEvent>(item, Form::Parsed);
  if (!event) return std::nullopt;
  if (auto* snapshot = std::get_if<RawEvent::Snapshot>(&event->value))
    return SessionItem{SessionItem::Snapshot{convert_session(std::move(snapshot->snapshot))}};
  if (auto* delta = std::get_if<RawEvent::Delta>(&event->value)) {
    std::vector<Change> changes;
    for (auto& change : delta->changes)
      if (auto converted = convertChange(change)) changes.push_back(std::move(*converted));
    if (changes.empty()) return std::nullopt;
    return SessionItem{SessionItem::Delta{std::move(changes)}};
  }
  return std::nullopt;
}

std::optional<RenderItem> decode_render(const Json& item) {
  auto raw = read_document<RawAttachItem>(item, Form::Parsed);
  if (!raw) return std::nullopt;
  if (auto* scroll = std::get_if<RawAttachItem::Scroll>(&raw->value))
    return RenderItem{RenderItem::Scroll{scroll->scroll.offset, scroll->scroll.at_bottom}};
  if (auto* patch = std::get_if<RawAttachItem::Patch>(&raw->value)) {
    RawRender& r = patch->render;
    return RenderItem{RenderItem::Patch{r.full_reset, r.size, r.cursor, std::move(r.rows), std::move(r.default_fg),
                                        std::move(r.default_bg), std::move(r.image_layer)}};
  }
  if (auto* snapshot = std::get_if<RawAttachItem::Snapshot>(&raw->value)) {
    RawRender& r = snapshot->render;
    if (!r.size || !r.default_fg || !r.default_bg) return std::nullopt;
    return RenderItem{RenderItem::Snapshot{*r.size, r.cursor, std::move(r.rows), std::move(*r.default_fg),
                                           std::move(*r.default_bg), std::move(r.image_layer)}};
  }
  return std::nullopt;
}

}  // namespace pelk_bridge::protocol
