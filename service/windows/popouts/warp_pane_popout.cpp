/*
 * Recognises Warp windows whose pane can be popped out and turns the extension's JSON answer into
 * a command line for the helper. window() makes the checks that need no answer from the extension;
 * resolve() then asks for one and hands it to destination(), which validates it.
 */
#include "service/windows/popouts/warp_pane_popout.hpp"

#include <cmath>

#include "common/json_reading.hpp"

namespace ombrel::popouts {

// Without a pane the helper gets the process id and window title instead. By convention "--" ends
// the options, so a pane starting with a dash still counts as a plain argument.
std::vector<std::string> WarpPanePopout::Destination::arguments() const {
  if (pane) return {"attach", "--", *pane};
  return {"attach", "--warp-pid", std::to_string(warpPID), "--window-title", windowTitle};
}

std::optional<WarpPanePopout> WarpPanePopout::window(Accessibility& accessibility, const DropExtensions& extensions,
                                                     int32_t pid, const std::optional<std::string>& catalogTitle) {
  auto bundle = accessibility.bundle(pid);
  if (!bundle) return std::nullopt;
  bool warp = false;
  for (const char* id : bundleIDs) warp = warp || *bundle == id;
  if (!warp) return std::nullopt;
  if (!extensions.handles(*bundle, std::nullopt)) return std::nullopt;
  if (!extensions.helper(kWarpHelper)) return std::nullopt;
  return WarpPanePopout{pid, catalogTitle.value_or(""), *bundle};
}

std::optional<WarpPanePopout::Destination> WarpPanePopout::resolve(const DropExtensions& extensions) const {
  // Looked up again, as the helper may have gone since window() found it.
  auto executable = extensions.helper(kWarpHelper);
  if (!executable) return std::nullopt;
  auto answer = extensions.resolve(bundle, nlohmann::json{{"pid", pid}, {"title", windowTitle}});
  if (!answer) return std::nullopt;
  return destination(*answer, executable->string(), pid, windowTitle);
}

std::optional<WarpPanePopout::Destination> WarpPanePopout::destination(const std::string& answer,
                                                                       const std::string& executable, int32_t pid,
                                                                       const std::string& windowTitle) {
  auto value = readJsonObject(answer);
  if (!value) return std::nullopt;
  Destination d;
  auto title = safeMember(*value, "title", kMaxTitleBytes);
  // The answer's title wins, then the window's, then "Warp".
  d.title = title && !title->empty() ? *title : !windowTitle.empty() ? windowTitle : "Warp";
  if (auto pane = value->find("pane"); pane != value->end() && pane->is_string()) {
    // The pane goes to the headset as one argument of the helper: a pane that
    // is not short, plain text is no pane of this window.
    d.pane = safeMember(*value, "pane", kMaxIdentifierBytes);
    // A bad pane text rejects the whole answer, while a missing or non-string pane falls back to
    // process id and title.
    if (!d.pane) return std::nullopt;
  }
  auto cells = [&](const char* key) -> std::optional<int64_t> {
    auto m = value->find(key);
    if (m == value->end() || !m->is_number()) return std::nullopt;
    double n = m->get<double>();
    // The range is checked before the cast, which is undefined for values that do not fit. 80.9
    // becomes 80; 0 gives none.
    if (!std::isfinite(n) || n < 1 || n > static_cast<double>(kMaxTerminalCells)) return std::nullopt;
    return static_cast<int64_t>(n);
  };
  d.cols = cells("cols");
  d.rows = cells("rows");
  d.executable = executable;
  d.warpPID = pid;
  d.windowTitle = windowTitle;
  return d;
}

}  // namespace ombrel::popouts
