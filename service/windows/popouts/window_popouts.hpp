#pragma once
// The popout flows of a window share session: a drag from the desktop towards
// the headset ("window_drag_start", then "window_open" with "drag"), the
// browser tab handoff through a local browser panel ("window_browser_ready"),
// and the Orca chat and Warp pane answers. They run on the session's queue
// through the session's flow handlers and keep their state per session.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/windows/popouts/accessibility.hpp"
#include "service/windows/popouts/drop_extensions.hpp"

namespace ombrel::popouts {

// What the flows read of the desktop; tests put scripted parts in.
struct PopoutDesktop {
  std::shared_ptr<Accessibility> accessibility;  // null: AT-SPI2
  std::shared_ptr<DropExtensions> extensions;  // null: the service's folders
};

// Registers the flows with every window share session of the process (once;
// a later call replaces the desktop parts).
void installWindowPopouts(PopoutDesktop desktop = {});

// The canonical lower-case text of a UUID, none for any other text.
std::optional<std::string> dragID(const nlohmann::json& value);

}  // namespace ombrel::popouts
