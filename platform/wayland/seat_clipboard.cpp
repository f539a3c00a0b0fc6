#include "platform/wayland/seat_clipboard.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/wayland/data_control.hpp"
#include "platform/wayland/focus_clipboard.hpp"

namespace ombrel::wayland {

bool takesDataControl(const Connection& connection) {
  const char* road = std::getenv("OMBREL_WAYLAND_CLIPBOARD");
  bool window = road && std::string_view(road) == "window";
  return !window && DataControl::offered(connection);
}

std::optional<std::string> readText(SeatClipboard& clipboard, std::size_t limit) {
  clipboard.hold();  // one focus for every type tried, where the road needs it
  std::optional<std::string> text;
  for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"})
    if ((text = clipboard.read(type, limit))) break;
  clipboard.release();
  return text;
}

std::unique_ptr<SeatClipboard> openSeatClipboard(const std::string& name) {
  auto connection = std::make_unique<Connection>(name);
  if (takesDataControl(*connection)) return std::make_unique<DataControl>(std::move(connection));
  if (!connection->seat()) throw Error("the compositor has no seat");
  return std::make_unique<FocusClipboard>(std::move(connection));
}

}  // namespace ombrel::wayland
