#include "platform/x11/x11_connection.hpp"

namespace ombrel::x11 {

Connection::Connection(const std::string& display) {
  int screenNumber = 0;
  if (display.empty() && !std::getenv("DISPLAY")) throw Error("no X display is set (DISPLAY)");
  connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    throw Error("the X display could not be opened");
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(connection_);
    throw Error("the X display has no screen");
  }
  screen_ = screens.data;
}

Connection::~Connection() { xcb_disconnect(connection_); }

void Connection::sync() { own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

xcb_atom_t Connection::atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto reply = own(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  if (reply) atoms_.emplace(std::string(name), value);
  return value;
}

bool Connection::hasExtension(xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, extension);
  return data && data->present;
}

std::vector<uint32_t> Connection::cardinals(xcb_window_t window, std::string_view property, xcb_atom_t type) {
  auto reply = own(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, atom(property), type, 0, 4096), nullptr));
  if (!reply || reply->format != 32 || reply->type != type) return {};
  auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<uint32_t>(values, values + count);
}

std::optional<uint32_t> Connection::cardinal(xcb_window_t window, std::string_view property, xcb_atom_t type) {
  auto values = cardinals(window, property, type);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<std::string> Connection::bytes(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto reply = own(xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, 16384),
                                          nullptr));
  if (!reply || reply->format != 8 || reply->type == XCB_NONE) return std::nullopt;
  if (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type) return std::nullopt;
  auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<std::string> Connection::title(xcb_window_t window) {
  if (auto name = bytes(window, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY)) return name;
  return bytes(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
}

}  // namespace ombrel::x11
