#pragma once
// Attached terminals: one renderer and one render loop per pane, shared by
// all its viewers; pane capture into styled screens; the pane image stores
// and the per-pane state of input (last text write) that live beside the
// core. Everything runs on the service's single-threaded executor.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/control_client.hpp"
#include "terminal/multiplexer/kitty_image.hpp"
#include "terminal/multiplexer/model.hpp"
#include "terminal/service/output_filter.hpp"
#include "terminal/multiplexer/render.hpp"
#include "terminal/service/server_core.hpp"
#include "terminal/service/server_sync.hpp"

namespace pelk_tmux::server {

// One attached render stream.
struct Subscriber {
  std::string stream_id;
  // Queues one message on the viewer's connection; false once it has closed.
  std::function<bool(nlohmann::json)> send;
  std::function<bool()> closed;
  std::uint64_t connection = 0;
  bool needs_snapshot = true;
};

// The rows a view parsed from its last live screen, by line, each with the
// pen before and after it: a line that comes again after the same pen gives
// the same row, wherever it is now, so a keystroke parses only the rows it
// changed and a scroll only the lines it brought in.
struct ParsedRows {
  struct Row {
    render::Pen before, after;
    render::Row row;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using ByLine = std::unordered_map<std::string, Row, Hash, std::equal_to<>>;
  std::uint16_t cols = 0;
  ByLine lines;
};

struct Renderer {
  Renderer(asio::any_io_executor ex, std::string id, std::uint32_t p) : terminal_id(std::move(id)), wake(ex), pane(p) {}
  std::string terminal_id;
  Signal wake;
  std::uint32_t pane;
  std::vector<Subscriber> viewers;
  std::optional<render::Screen> last;
  std::uint32_t scroll_offset = 0;
  // The next frame comes from a capture (anything but a screen push woke the loop).
  bool needs_capture = true;
  // Screen pushes of the live view: the commands client that pushes this
  // pane's screen (0: none), its latest push and which pushes frames used.
  std::uint64_t push_client = 0;
  std::optional<control::PushedScreen> pushed;
  std::uint64_t pushed_count = 0;
  std::uint64_t used_count = 0;
  ParsedRows parsed;
};

struct RenderViews {
  std::map<std::uint32_t, std::shared_ptr<Renderer>> renderers;
  // Kitty images of the panes that currently have any.
  std::map<std::uint32_t, kitty::Images> images;
  // When each pane last got a text write of two characters or more.
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> last_text_write;
  // Whether this tmux's capture-pane takes -W; filled by the first capture.
  std::optional<bool> capture_w;
  bool capture_w_filling = false;
  // Whether this tmux pushes pane screens to a control client; asked once.
  std::optional<bool> screen_push;
  bool screen_push_filling = false;
  std::uint64_t push_client = 0;  // the commands client (serial) whose pushes reach these views
  std::shared_ptr<output_filters::OutputFilters> filters;
  std::uint64_t frames = 0;  // frames captured by all render loops (for figures)
  std::uint64_t pushed_frames = 0;  // of those, frames drawn from tmux's screen pushes
};

// The views beside a core, made on first use.
RenderViews& views(Core& core);
// Output filters taking part in renders from now on (null: none).
void set_output_filters(Core& core, std::shared_ptr<output_filters::OutputFilters> filters);

struct Captured {
  render::Screen screen;
  std::uint32_t offset = 0;
};

asio::awaitable<control::Result<Captured>> capture_screen(Core& core, std::uint32_t pane, std::uint32_t offset,
                                                          bool filters);
asio::awaitable<control::Result<Captured>> capture(Core& core, std::uint32_t pane, std::uint32_t offset);
asio::awaitable<control::LinesResult> capture_lines(Core& core, control::Cmd command);

// The rows of a live screen's lines, as a capture's (one pen for all lines):
// a line that `parsed` holds from the last screen after the same pen is not
// parsed again. `parsed` then holds these lines.
std::vector<render::Row> parse_live_rows(const control::Lines& lines, std::uint16_t cols, std::uint16_t rows,
                                         ParsedRows& parsed);

// The capture-pane command of a screen probe: pane target, rows, offset used.
control::Cmd screen_capture_command(std::uint32_t pane, std::uint16_t rows, std::uint32_t offset);
// Whether a `list-commands capture-pane` usage line offers -W.
bool usage_has_w(const control::Lines& lines);

void subscribe(Core& core, std::uint32_t pane, std::string terminalId, Subscriber viewer);
void unsubscribe(Core& core, std::uint32_t pane, std::uint64_t connection, const std::string& streamId);
void pane_output(Core& core, std::uint32_t pane);
void scroll(Core& core, std::uint32_t pane, std::int32_t delta);
void reset_scroll(Core& core, std::uint32_t pane);

// The pane output notice loop's handling of pane output and placements.
asio::awaitable<bool> is_pane_session(Core& core, std::uint32_t pane, std::uint32_t session);
asio::awaitable<void> graphics_output(Core& core, const control::Notice& notice);
asio::awaitable<void> placement_output(Core& core, const control::Notice& notice);
// After a refresh: drops the image stores of gone or dead panes and wakes the
// renderers of panes that appeared or changed size.
void after_refresh(Core& core, const model::Model& before, const model::Model& after);

}  // namespace pelk_tmux::server
