#include "platform/x11/top_windows.hpp"

#include <algorithm>

namespace ombrel::x11 {

Rect Rect::intersect(const Rect& o) const {
  int32_t left = std::max(x, o.x), top = std::max(y, o.y);
  int32_t right = std::min(x + width, o.x + o.width), bottom = std::min(y + height, o.y + o.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

std::vector<Rect> subtract(const Rect& area, const Rect& cut) {
  Rect overlap = area.intersect(cut);
  if (overlap.empty()) return {area};
  std::vector<Rect> left;
  if (overlap.y > area.y) left.push_back({area.x, area.y, area.width, overlap.y - area.y});
  int32_t bottom = overlap.y + overlap.height, areaBottom = area.y + area.height;
  if (bottom < areaBottom) left.push_back({area.x, bottom, area.width, areaBottom - bottom});
  if (overlap.x > area.x) left.push_back({area.x, overlap.y, overlap.x - area.x, overlap.height});
  int32_t right = overlap.x + overlap.width, areaRight = area.x + area.width;
  if (right < areaRight) left.push_back({right, overlap.y, areaRight - right, overlap.height});
  return left;
}

namespace {

int layerOf(Connection& x, xcb_window_t window) {
  auto types = x.cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
  for (uint32_t type : types) {
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return kDesktopLayer;
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DOCK") || type == x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION") ||
        type == x.atom("_NET_WM_WINDOW_TYPE_TOOLTIP") || type == x.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
        type == x.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") || type == x.atom("_NET_WM_WINDOW_TYPE_SPLASH"))
      return kFloatingLayer;
  }
  for (uint32_t state : x.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
    if (state == x.atom("_NET_WM_STATE_ABOVE")) return kFloatingLayer;
  return kNormalLayer;
}

TopWindow describe(Connection& x, xcb_window_t id) {
  TopWindow w;
  w.id = id;
  w.pid = static_cast<int32_t>(x.cardinal(id, "_NET_WM_PID", XCB_ATOM_CARDINAL).value_or(0));
  w.title = x.title(id).value_or("");
  if (auto cls = x.bytes(id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    // "instance\0class\0"
    auto zero = cls->find('\0');
    if (zero != std::string::npos) w.owner = cls->substr(zero + 1, cls->find('\0', zero + 1) - zero - 1);
  }
  w.layer = layerOf(x, id);
  if (auto opacity = x.cardinal(id, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL))
    w.alpha = static_cast<double>(*opacity) / 0xFFFFFFFFu;
  auto* c = x.get();
  auto attributes = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
  w.onScreen = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  auto geometry = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
  auto origin = own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, x.root(), 0, 0), nullptr));
  if (geometry && origin) {
    auto extents = x.cardinals(id, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);  // left, right, top, bottom
    int32_t l = 0, r = 0, t = 0, b = 0;
    if (extents.size() == 4) {
      l = static_cast<int32_t>(extents[0]), r = static_cast<int32_t>(extents[1]);
      t = static_cast<int32_t>(extents[2]), b = static_cast<int32_t>(extents[3]);
    }
    w.bounds = {origin->dst_x - l, origin->dst_y - t, geometry->width + l + r, geometry->height + t + b};
    w.content = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }
  return w;
}

}  // namespace

std::vector<TopWindow> topWindows(Connection& x) {
  std::vector<uint32_t> ids = x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
  if (ids.empty()) {
    auto* c = x.get();
    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
    if (tree) {
      auto* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attributes = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
          ids.push_back(children[i]);
      }
    }
  }
  std::vector<TopWindow> windows;
  windows.reserve(ids.size());
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) windows.push_back(describe(x, *it));
  return windows;
}

std::optional<TopWindow> describeWindow(Connection& x, xcb_window_t id) {
  auto* c = x.get();
  if (!own(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr))) return std::nullopt;
  return describe(x, id);
}

xcb_window_t activeWindow(Connection& x) {
  return x.cardinal(x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW).value_or(0);
}

void activate(Connection& x, xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = x.atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // source: a pager, which window managers obey
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.get(), 0, x.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  x.flush();
}

}  // namespace ombrel::x11
