// Fuzz target: what a control-mode client reads from tmux, line by line:
// notices, %output and %extended-output with their escaped data, and the
// per-pane scanners (graphics packets, notifications, passthrough queries,
// placement lines) fed as the reader feeds them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "terminal/multiplexer/control_client.hpp"
#include "terminal/multiplexer/pane_scanners.hpp"

namespace {

struct PaneScanners {
  pelk_tmux::kitty::Parser graphics;
  pelk_tmux::notifications::Parser notifications;
  pelk_tmux::control::Passthrough passthrough;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::uint32_t, PaneScanners> panes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    (void)pelk_tmux::control::notice(line);
    (void)pelk_tmux::control::kitty_placement(line);
    auto output = pelk_tmux::control::pane_output(line);
    if (!output) continue;
    if (panes.size() > 64 && !panes.contains(output->first)) continue;
    auto& pane = panes[output->first];
    (void)pane.graphics.feed(output->second);
    (void)pane.notifications.feed(output->second);
    (void)pelk_tmux::control::Passthrough::replies(pane.passthrough, output->second);
  }
  return 0;
}
