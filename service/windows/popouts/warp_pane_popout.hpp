#pragma once
// Warp terminal panes: whether a dragged window is a Warp window that can pop
// its pane out (a Warp build, an extension handling Warp drops, the helper
// ombrel-warp beside the service), which pane it shows according to that
// extension, and the helper's command line for the headset.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "service/windows/popouts/accessibility.hpp"
#include "service/windows/popouts/drop_extensions.hpp"

namespace ombrel::popouts {

inline constexpr const char* kWarpHelper = "ombrel-warp";

struct WarpPanePopout {
  int32_t pid = 0;
  std::string windowTitle;
  std::string bundle;

  static constexpr std::array<const char*, 3> bundleIDs = {"dev.warp.Warp-Stable", "dev.warp.Warp-Preview",
                                                           "dev.warp.Warp-Dev"};

  struct Destination {
    std::optional<std::string> pane;
    std::string title;
    std::string executable;
    std::optional<int64_t> cols;
    std::optional<int64_t> rows;
    int32_t warpPID = 0;
    std::string windowTitle;
    friend bool operator==(const Destination&, const Destination&) = default;
    std::vector<std::string> arguments() const;
  };

  // `catalogTitle`: the window's title in the window list (none: not listed).
  static std::optional<WarpPanePopout> window(Accessibility& accessibility, const DropExtensions& extensions,
                                              int32_t pid, const std::optional<std::string>& catalogTitle);
  // Throws when the desktop app cannot start.
  std::optional<Destination> resolve(const DropExtensions& extensions) const;
  // The destination an answer gives (none when it is not a JSON object).
  static std::optional<Destination> destination(const std::string& answer, const std::string& executable, int32_t pid,
                                                const std::string& windowTitle);
};

}  // namespace ombrel::popouts
