#include "terminal/documents/session_documents.hpp"

namespace pelk_bridge::protocol {

using namespace reading;
using namespace model;

namespace {

template <class T>
std::vector<T> listOf(const Json& v, Form f) {
  return read_list<T>(v, f, [](const Json& e, Form ef) { return read_value<T>(e, ef); });
}

constexpr std::array<Field<RawSession>, 1> kSessionFields{{
    {"name", Presence::Optional, [](RawSession& r, const Json& v, Form) { r.name = read_text(v); }},
}};

constexpr std::array<Field<WorkspaceDoc>, 4> kWorkspaceFields{{
    {"id", Presence::Required, [](WorkspaceDoc& r, const Json& v, Form) { r.id = read_text(v); }},
    {"name", Presence::Required, [](WorkspaceDoc& r, const Json& v, Form) { r.name = read_text(v); }},
    {"index", Presence::Required, [](WorkspaceDoc& r, const Json& v, Form) { r.index = read_u32(v); }},
    {"focused", Presence::Required, [](WorkspaceDoc& r, const Json& v, Form) { r.focused = read_bool(v); }},
}};

constexpr std::array<Field<RawScreen>, 6> kScreenFields{{
    {"id", Presence::Required, [](RawScreen& r, const Json& v, Form) { r.id = read_text(v); }},
    {"workspace_id", Presence::Required, [](RawScreen& r, const Json& v, Form) { r.workspace_id = read_text(v); }},
    {"name", Presence::Optional, [](RawScreen& r, const Json& v, Form) { r.name = read_text(v); }},
    {"index", Presence::Required, [](RawScreen& r, const Json& v, Form) { r.index = read_u32(v); }},
    {"focused", Presence::Required, [](RawScreen& r, const Json& v, Form) { r.focused = read_bool(v); }},
    {"layout", Presence::Required,
     [](RawScreen& r, const Json& v, Form f) { r.layout = read_value<RawLayoutDocument>(v, f); }},
}};

constexpr std::array<Field<PaneDoc>, 4> kPaneFields{{
    {"id", Presence::Required, [](PaneDoc& r, const Json& v, Form) { r.id = read_text(v); }},
    {"screen_id", Presence::Required, [](PaneDoc& r, const Json& v, Form) { r.screen_id = read_text(v); }},
    {"name", Presence::Optional, [](PaneDoc& r, const Json& v, Form) { r.name = read_text(v); }},
    {"focused", Presence::Required, [](PaneDoc& r, const Json& v, Form) { r.focused = read_bool(v); }},
}};

constexpr std::array<Field<RawTab>, 7> kTabFields{{
    {"id", Presence::Required, [](RawTab& r, const Json& v, Form) { r.id = read_text(v); }},
    {"pane_id", Presence::Required, [](RawTab& r, const Json& v, Form) { r.pane_id = read_text(v); }},
    {"name", Presence::Optional, [](RawTab& r, const Json& v, Form) { r.name = read_text(v); }},
    {"index", Presence::Required, [](RawTab& r, const Json& v, Form) { r.index = read_u32(v); }},
    {"focused", Presence::Required, [](RawTab& r, const Json& v, Form) { r.focused = read_bool(v); }},
    {"content_kind", Presence::Optional, [](RawTab& r, const Json& v, Form) { r.content_kind = read_text(v); }},
    {"content_id", Presence::Optional, [](RawTab& r, const Json& v, Form) { r.content_id = read_text(v); }},
}};

constexpr std::array<Field<TerminalDoc>, 5> kTerminalFields{{
    {"id", Presence::Required, [](TerminalDoc& r, const Json& v, Form) { r.id = read_text(v); }},
    {"title", Presence::Required, [](TerminalDoc& r, const Json& v, Form) { r.title = read_text(v); }},
    {"cols", Presence::Required, [](TerminalDoc& r, const Json& v, Form) { r.cols = read_u16(v); }},
    {"rows", Presence::Required, [](TerminalDoc& r, const Json& v, Form) { r.rows = read_u16(v); }},
    {"running", Presence::Required, [](TerminalDoc& r, const Json& v, Form) { r.running = read_bool(v); }},
}};

constexpr std::array<Field<RawResources>, 6> kResourceFields{{
    {"session", Presence::Optional,
     [](RawResources& r, const Json& v, Form f) { r.session = read_value<RawSession>(v, f); }},
    {"workspaces", Presence::Defaulted,
     [](RawResources& r, const Json& v, Form f) { r.workspaces = listOf<WorkspaceDoc>(v, f); }},
    {"screens", Presence::Defaulted,
     [](RawResources& r, const Json& v, Form f) { r.screens = listOf<RawScreen>(v, f); }},
    {"panes", Presence::Defaulted, [](RawResources& r, const Json& v, Form f) { r.panes = listOf<PaneDoc>(v, f); }},
    {"tabs", Presence::Defaulted, [](RawResources& r, const Json& v, Form f) { r.tabs = listOf<RawTab>(v, f); }},
    {"terminals", Presence::Defaulted,
     [](RawResources& r, const Json& v, Form f) { r.terminals = listOf<TerminalDoc>(v, f); }},
}};

}  // namespace

template <>
RawSession read_value<RawSession>(const Json& value, Form form) {
  // A single-field record with no required field: never short.
  return read_record(value, form, {"struct RawSession", "struct RawSession with 1 element"}, kSessionFields);
}

template <>
WorkspaceDoc read_value<WorkspaceDoc>(const Json& value, Form form) {
  return read_record(value, form, {"struct WorkspaceDoc", "struct WorkspaceDoc with 4 elements"}, kWorkspaceFields);
}

template <>
RawScreen read_value<RawScreen>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawScreen", "struct RawScreen with 6 elements"}, kScreenFields);
}

template <>
PaneDoc read_value<PaneDoc>(const Json& value, Form form) {
  return read_record(value, form, {"struct PaneDoc", "struct PaneDoc with 4 elements"}, kPaneFields);
}

template <>
RawTab read_value<RawTab>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawTab", "struct RawTab with 7 elements"}, kTabFields);
}

template <>
TerminalDoc read_value<TerminalDoc>(const Json& value, Form form) {
  return read_record(value, form, {"struct TerminalDoc", "struct TerminalDoc with 5 elements"}, kTerminalFields);
}

template <>
RawResources read_value<RawResources>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawResources", "struct RawResources with 6 elements"}, kResourceFields);
}

ScreenDoc convert_screen(RawScreen screen) {
  return ScreenDoc{std::move(screen.id),   std::move(screen.workspace_id), std::move(screen.name),
                   screen.index,           screen.focused,                 std::move(screen.layout.root)};
}

TabDoc convert_tab(RawTab tab) {
  std::optional<std::string> terminal;
  const bool showsTerminal = !tab.content_kind || *tab.content_kind == "terminal";
  if (showsTerminal && tab.content_id && tab.content_id->starts_with("term_")) terminal = std::move(tab.content_id);
  return TabDoc{std::move(tab.id), std::move(tab.pane_id), std::move(tab.name), tab.index, tab.focused,
                std::move(terminal)};
}

SessionDoc convert_session(RawResources resources) {
  SessionDoc doc;
  if (resources.session) doc.name = std::move(resources.session->name);
  doc.workspaces = std::move(resources.workspaces);
  doc.screens.reserve(resources.screens.size());
  for (auto& screen : resources.screens) doc.screens.push_back(convert_screen(std::move(screen)));
  doc.panes = std::move(resources.panes);
  doc.tabs.reserve(resources.tabs.size());
  for (auto& tab : resources.tabs) doc.tabs.push_back(convert_tab(std::move(tab)));
  doc.terminals = std::move(resources.terminals);
  return doc;
}

}  // namespace pelk_bridge::protocol
