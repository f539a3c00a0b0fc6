#pragma once
// Session documents: the workspaces, screens, panes, tabs and terminals of a
// multiplexer session as the terminal service describes them, read from a
// session snapshot (all at once) or from one change (one document).
//
// The Raw* records exist only to be read and are converted at once into the
// model records the hub keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal/documents/document_reading.hpp"
#include "terminal/documents/layout_documents.hpp"

namespace pelk_bridge::model {

// One multiplexer session.
struct WorkspaceDoc {
  std::string id;
  std::string name;
  std::uint32_t index = 0;  // position in the terminal service's order
  bool focused = false;
  bool operator==(const WorkspaceDoc&) const = default;
};

// One multiplexer window.
struct ScreenDoc {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> name;  // none while the window renames itself
  std::uint32_t index = 0;          // window index
  bool focused = false;
  Layout layout;
  bool operator==(const ScreenDoc&) const = default;
};

struct PaneDoc {
  std::string id;
  std::string screen_id;
  std::optional<std::string> name;
  bool focused = false;
  bool operator==(const PaneDoc&) const = default;
};

struct TabDoc {
  std::string id;
  std::string pane_id;
  std::optional<std::string> name;
  std::uint32_t index = 0;
  bool focused = false;
  std::optional<std::string> terminal;  // id of the terminal the tab shows
  bool operator==(const TabDoc&) const = default;
};

struct TerminalDoc {
  std::string id;
  std::string title;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool running = false;
  bool operator==(const TerminalDoc&) const = default;
};

struct SessionDoc {
  std::optional<std::string> name;
  std::vector<WorkspaceDoc> workspaces;
  std::vector<ScreenDoc> screens;
  std::vector<PaneDoc> panes;
  std::vector<TabDoc> tabs;
  std::vector<TerminalDoc> terminals;
  bool operator==(const SessionDoc&) const = default;
};

}  // namespace pelk_bridge::model

namespace pelk_bridge::protocol {

struct RawSession {
  std::optional<std::string> name;
  bool operator==(const RawSession&) const = default;
};

struct RawScreen {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> name;
  std::uint32_t index = 0;
  bool focused = false;
  RawLayoutDocument layout;
  bool operator==(const RawScreen&) const = default;
};

struct RawTab {
  std::string id;
  std::string pane_id;
  std::optional<std::string> name;
  std::uint32_t index = 0;
  bool focused = false;
  std::optional<std::string> content_kind;
  std::optional<std::string> content_id;
  bool operator==(const RawTab&) const = default;
};

// The value under "snapshot" of a session snapshot item.
struct RawResources {
  std::optional<RawSession> session;
  std::vector<model::WorkspaceDoc> workspaces;
  std::vector<RawScreen> screens;
  std::vector<model::PaneDoc> panes;
  std::vector<RawTab> tabs;
  std::vector<model::TerminalDoc> terminals;
  bool operator==(const RawResources&) const = default;
};

// The screen keeps its layout document's root.
model::ScreenDoc convert_screen(RawScreen screen);
// The tab shows a terminal when its content kind is absent or "terminal" and
// its content id begins "term_".
model::TabDoc convert_tab(RawTab tab);
model::SessionDoc convert_session(RawResources resources);

template <>
RawSession read_value<RawSession>(const Json& value, Form form);
template <>
model::WorkspaceDoc read_value<model::WorkspaceDoc>(const Json& value, Form form);
template <>
RawScreen read_value<RawScreen>(const Json& value, Form form);
template <>
model::PaneDoc read_value<model::PaneDoc>(const Json& value, Form form);
template <>
RawTab read_value<RawTab>(const Json& value, Form form);
template <>
model::TerminalDoc read_value<model::TerminalDoc>(const Json& value, Form form);
template <>
RawResources read_value<RawResources>(const Json& value, Form form);

}  // namespace pelk_bridge::protocol
