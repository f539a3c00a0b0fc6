#pragma once
// The system's view of its tmux server: every session, window and pane with
// the facts the rest of the system needs, rebuilt whole from three list
// commands whenever the server may have changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/layout.hpp"

namespace pelk_tmux::model {

struct SessionRow {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t created = 0;
  std::optional<std::string> workspace_name;
  std::uint64_t start_time = 0;
  bool operator==(const SessionRow&) const = default;
};

struct WindowRow {
  std::uint32_t session = 0;
  std::uint32_t id = 0;
  std::uint32_t index = 0;
  bool active = false;
  bool zoomed = false;
  std::optional<layout::Node> layout;
  bool automatic_rename = false;
  std::string name;
  std::uint16_t width = 80;
  std::uint16_t height = 24;
  bool operator==(const WindowRow&) const = default;
};

struct PaneRow {
  std::uint32_t session = 0;
  std::uint32_t window = 0;
  std::uint32_t id = 0;
  bool active = false;
  bool dead = false;
  std::uint16_t width = 80;
  std::uint16_t height = 24;
  std::string current_path;
  std::string title;
  std::string host;
  std::string current_command;
  std::uint32_t process_id = 0;
  std::optional<std::string> pane_name;
  std::optional<std::string> tab_name;
  bool operator==(const PaneRow&) const = default;
};

// The list commands, one line per object, fields joined by 0x1F.
control::Cmd list_sessions();
control::Cmd list_windows();
control::Cmd list_panes();

struct Model {
  std::string id_scope;  // the server's start time in lower-case hexadecimal; empty without sessions
  std::vector<SessionRow> sessions;
  std::vector<WindowRow> windows;
  std::vector<PaneRow> panes;

  static Model parse(const std::vector<std::string>& sessionLines, const std::vector<std::string>& windowLines,
                     const std::vector<std::string>& paneLines);

  const SessionRow* session(std::uint32_t number) const;
  const WindowRow* window(std::uint32_t number) const;
  const PaneRow* pane(std::uint32_t number) const;
  const PaneRow* active_pane(std::uint32_t window) const;
  const WindowRow* active_window(std::uint32_t session) const;
  // Workspaces the user arranged first (in `order`), then the rest by created time and id.
  std::vector<const SessionRow*> ordered_sessions(const std::vector<std::string>& order) const;
  // The windows of a session by index (equal indexes keep list order).
  std::vector<const WindowRow*> session_windows(std::uint32_t session) const;

  bool operator==(const Model&) const = default;
};

// A tmux id: its marker character then a decimal number.
std::optional<std::uint32_t> tmux_id(std::string_view field, char marker);

}  // namespace pelk_tmux::model
