#include "service/display/wlroots_screen.hpp"

#include "platform/portal/screen_cast.hpp"

namespace ombrel::display {

namespace {

// How long the compositor may take with one copy of the screen.
constexpr auto kCopyTime = std::chrono::milliseconds(1000);

}  // namespace

std::optional<wayland::OutputPicture> stillScreenPicture(int width, int height, bool cursor) {
  try {
    wayland::Connection connection;
    if (!wayland::ScreenCopy::offered(connection)) return std::nullopt;
    wl_output* chosen = nullptr;
    int matching = 0;
    for (const auto& output : connection.outputs()) {
      if (output.pixelWidth != width || output.pixelHeight != height) continue;
      chosen = output.output;
      ++matching;
    }
    if (matching != 1) return std::nullopt;
    wayland::ScreenCopy copy(connection);
    auto picture = copy.capture(chosen, cursor, kCopyTime);
    if (!picture || picture->width != width || picture->height != height) return std::nullopt;
    return picture;
  } catch (const wayland::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> castRefusalReason() {
  try {
    wayland::Connection connection;
    if (!wayland::ScreenCopy::offered(connection) || connection.outputs().empty()) return std::nullopt;
    wayland::ScreenCopy copy(connection);
    auto offer = copy.offer(connection.outputs().front().output, kCopyTime);
    if (!offer || !offer->told || offer->gpu) return std::nullopt;
    if (!portal::wlrootsPortalRuns()) return std::nullopt;
    return std::string(
        "The desktop's portal (xdg-desktop-portal-wlr) cannot cast without GPU buffers, and this compositor offers "
        "none (it draws without a GPU: software rendering, or a virtual machine without 3D); a newer "
        "xdg-desktop-portal-wlr, which casts through shared memory, can");
  } catch (const wayland::Error&) {
    return std::nullopt;
  }
}

}  // namespace ombrel::display
