#include "platform/wayland/seat_clipboard.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/wayland/data_control.hpp"
#include "platform/wayland/focus_clipboard.hpp"

namespace ombrel::wayland {

std::unique_ptr<SeatClipboard> openSeatClipboard(const std::string& name) {
  auto connection = std::make_unique<Connection>(name);
  const char* road = std::getenv("OMBREL_WAYLAND_CLIPBOARD");
  bool window = road && std::string_view(road) == "window";
  if (!window && DataControl::offered(*connection)) return std::make_unique<DataControl>(std::move(connection));
  if (!connection->seat()) throw Error("the compositor has no seat");
  return std::make_unique<FocusClipboard>(std::move(connection));
}

}  // namespace ombrel::wayland
