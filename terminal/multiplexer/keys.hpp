#pragma once
// Key presses by name ("ctrl+c", "shift+tab", "pagedown") become tmux key
// names for `send-keys`; pointer actions become the exact bytes a terminal
// would send to the program in the pane, in the encoding it asked for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk_tmux::keys {

struct MouseModes {
  bool standard = false;  // #{mouse_standard_flag}
  bool button = false;    // #{mouse_button_flag}
  bool any = false;       // #{mouse_any_flag}
  bool sgr = false;       // #{mouse_sgr_flag}
  bool alternate = false; // #{alternate_on}
};

enum class MouseKind { Down, Up, Move, Wheel };
enum class MouseButton { Left = 0, Middle = 1, Right = 2 };

struct MouseModifiers {
  bool shift = false, alt = false, ctrl = false;
};

// The tmux key name for one key description, or nothing when it is not one.
std::optional<std::string> tmux_key(std::string_view name);

// The report for the pane's program, or nothing when it does not want one.
std::optional<std::string> mouse_report(const MouseModes& modes, MouseKind kind, std::optional<MouseButton> button,
                                        std::uint16_t row, std::uint16_t column, std::int32_t delta_columns,
                                        std::int32_t delta_rows, MouseModifiers modifiers);

}  // namespace pelk_tmux::keys
