#pragma once
// Scanners over what tmux reports of each pane: kitty graphics commands and
// notifications (bell, OSC 9, OSC 777) in a pane's escaped control-mode output,
// and the "%ombrel-kitty" placement line of the patched multiplexer.
//
// The control-mode output notice writes bytes below 0x20 and the backslash as
// a backslash and three octal digits; the scanners decode that themselves and
// keep their state between calls, so a sequence split over several output
// notices is still found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk_tmux::kitty {

// One kitty graphics command: everything between ESC _ G and the ESC \ that ends it.
struct Packet {
  std::string data;
  bool operator==(const Packet&) const = default;
};

// Longest command body that is kept; a longer command is dropped.
inline constexpr std::size_t kMaxPacket = 65536;

class Parser {
 public:
  enum class State { ground, escape, apc, body, body_escape, overflow };

  // Feeds escaped pane output; returns the commands completed in it, in order.
  std::vector<Packet> feed(std::string_view escaped);
  bool idle() const { return state_ == State::ground; }
  State state() const { return state_; }

 private:
  void byte(unsigned char c, std::vector<Packet>& out);
  State state_ = State::ground;
  std::string body_;
};

}  // namespace pelk_tmux::kitty

namespace pelk_tmux::notifications {

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// Longest operating-system command payload that is read.
inline constexpr std::size_t kMaxPayload = 4096;

class Parser {
 public:
  enum class State { ground, escape, osc, osc_escape, discard, discard_escape, string, string_escape };

  // Feeds escaped pane output; returns the notifications found, in order.
  std::vector<Notification> feed(std::string_view escaped);
  bool idle() const { return state_ == State::ground; }
  State state() const { return state_; }

 private:
  void byte(unsigned char c, std::vector<Notification>& out);
  State state_ = State::ground;
  std::string buffer_;
};

// Reads one finished operating-system command payload (OSC 9 or OSC 777 notify).
std::optional<Notification> decode(std::string_view payload);

// Keeps line feeds and characters that are not control characters (C0, DEL,
// C1), stops after 2000 kept characters, then trims white space.
std::string clean(std::string_view text);

}  // namespace pelk_tmux::notifications

namespace pelk_tmux::control {

// The "%ombrel-kitty" line: a kitty image placement reported by the patched multiplexer.
struct Placement {
  std::uint32_t pane = 0;
  std::uint16_t x = 0, y = 0;
  std::uint16_t cell_width = 0, cell_height = 0;
  bool alternate = false;
  std::string keys;
  bool operator==(const Placement&) const = default;
};

std::optional<Placement> kitty_placement(std::string_view line);

// Decodes tmux's octal escapes of control-mode output: a backslash followed by
// 0-3 and two digits 0-7 is one byte; any other backslash stands for itself.
// Calls `sink(byte)` for each decoded byte.
template <class Sink>
void decode_escaped(std::string_view d, Sink&& sink) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (c == '\\' && d.size() - i >= 4 && d[i + 1] >= '0' && d[i + 1] <= '3' && d[i + 2] >= '0' && d[i + 2] <= '7' &&
        d[i + 3] >= '0' && d[i + 3] <= '7') {
      sink(static_cast<unsigned char>(((d[i + 1] - '0') << 6) | ((d[i + 2] - '0') << 3) | (d[i + 3] - '0')));
      i += 3;
    } else {
      sink(c);
    }
  }
}

}  // namespace pelk_tmux::control
