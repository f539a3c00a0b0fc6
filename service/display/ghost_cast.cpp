#include "service/display/ghost_cast.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

namespace ombrel::display::ghost {

bool isDesktopApp(int32_t pid) {
  if (pid <= 0) return false;
  char path[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  std::string exe(path, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  return name == kDesktopApp;
}

Key key(x11::Connection& x) {
  Key result;
  auto* c = x.get();
  auto ids = x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
  if (ids.empty()) ids = x.cardinals(x.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
  // One round trip for all the process ids.
  std::vector<xcb_get_property_cookie_t> cookies;
  for (uint32_t id : ids) cookies.push_back(xcb_get_property(c, 0, id, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1));
  std::map<int32_t, bool> app;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto reply = x11::own(xcb_get_property_reply(c, cookies[i], nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) continue;
    auto pid = static_cast<int32_t>(*static_cast<const uint32_t*>(xcb_get_property_value(reply.get())));
    auto known = app.find(pid);
    if (known == app.end()) known = app.emplace(pid, isDesktopApp(pid)).first;
    if (!known->second) continue;
    result.pids.insert(pid);
    auto attributes = x11::own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, ids[i]), nullptr));
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) result.windows[ids[i]] = x.title(ids[i]).value_or("");
  }
  return result;
}

std::vector<uint32_t> excluded(const Key& key) {
  std::vector<uint32_t> out;
  for (const auto& [id, title] : key.windows)
    if (title == kTitle) out.push_back(id);
  return out;
}

std::vector<x11::Rect> hiddenAreas(x11::Connection& x, const std::vector<uint32_t>& excludedWindows) {
  if (excludedWindows.empty()) return {};
  std::vector<x11::Rect> areas;
  auto windows = x11::topWindows(x);  // front to back
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    if (!w.onScreen || std::find(excludedWindows.begin(), excludedWindows.end(), w.id) == excludedWindows.end()) continue;
    std::vector<x11::Rect> visible{w.bounds};
    for (std::size_t j = 0; j < i; ++j) {
      if (!windows[j].onScreen) continue;
      std::vector<x11::Rect> next;
      for (const auto& r : visible)
        for (const auto& piece : x11::subtract(r, windows[j].bounds)) next.push_back(piece);
      visible = std::move(next);
    }
    areas.insert(areas.end(), visible.begin(), visible.end());
  }
  return areas;
}

}  // namespace ombrel::display::ghost
