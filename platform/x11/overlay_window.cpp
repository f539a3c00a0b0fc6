#include "platform/x11/overlay_window.hpp"

#include <xcb/randr.h>
#include <xcb/shape.h>

#include <chrono>
#include <thread>

namespace ombrel::x11 {

namespace {

constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

void sendToWindowManager(Connection& c, xcb_window_t window, xcb_atom_t type, std::initializer_list<uint32_t> data) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  size_t i = 0;
  for (uint32_t value : data) event.data.data32[i++] = value;
  xcb_send_event(c.get(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
}

void letClicksThrough(Connection& c, xcb_window_t window) {
  xcb_shape_rectangles(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0,
                       nullptr);
}

// The window's ancestors below the root: the window manager's frame, if any.
std::vector<xcb_window_t> frames(Connection& c, xcb_window_t window) {
  std::vector<xcb_window_t> out;
  for (int depth = 0; depth < 8; ++depth) {
    auto tree = own(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), window), nullptr));
    if (!tree || tree->parent == XCB_NONE || tree->parent == c.root()) break;
    window = tree->parent;
    out.push_back(window);
  }
  return out;
}

}  // namespace

Rect firstScreen(Connection& c) {
  Rect whole{0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels};
  if (!c.hasExtension(&xcb_randr_id)) return whole;
  auto reply = own(xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
  if (!reply) return whole;
  std::optional<Rect> first;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    Rect r{it.data->x, it.data->y, it.data->width, it.data->height};
    if (r.empty()) continue;
    if (it.data->primary) return r;
    if (!first) first = r;
  }
  return first.value_or(whole);
}

std::string presentOverlay(Connection& c, xcb_window_t window) {
  if (!c.hasExtension(&xcb_shape_id)) return "the X server has no SHAPE extension, so the window cannot let clicks through";
  auto geometry = own(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr));
  if (!geometry) return "the window is gone";
  Rect screen = firstScreen(c);

  // Clicks go through: no part of the window takes pointer input.
  letClicksThrough(c, window);

  // Never given the keyboard focus: keys stay with the windows underneath.
  const uint32_t wmHints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};  // flags: input given; input: false
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);

  // No frame or title bar from the window manager.
  const uint32_t motifHints[5] = {2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
  xcb_atom_t motif = c.atom("_MOTIF_WM_HINTS");
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, motif, motif, 32, 5, motifHints);

  // Above everything, on every desktop, out of the task bar and the pager.
  xcb_atom_t state = c.atom("_NET_WM_STATE");
  // Full screen, so that no size limit of the toolkit's holds it smaller.
  std::vector<xcb_atom_t> states = {c.atom("_NET_WM_STATE_ABOVE"), c.atom("_NET_WM_STATE_STICKY"),
                                    c.atom("_NET_WM_STATE_SKIP_TASKBAR"), c.atom("_NET_WM_STATE_SKIP_PAGER"),
                                    c.atom("_NET_WM_STATE_FULLSCREEN"), XCB_ATOM_NONE};
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, uint32_t(states.size() - 1),
                      states.data());
  // The size the window may take: the screen's.
  uint32_t sizeHints[18] = {};
  sizeHints[0] = (1u << 4) | (1u << 5);  // PMinSize, PMaxSize
  sizeHints[5] = sizeHints[7] = uint32_t(screen.width);
  sizeHints[6] = sizeHints[8] = uint32_t(screen.height);
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                      sizeHints);
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, window, c.atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                      &kAllDesktops);
  // A mapped window's state is changed through the window manager.
  for (size_t i = 0; i < states.size(); i += 2)
    sendToWindowManager(c, window, state, {kNetWmStateAdd, states[i], states[i + 1], 1});
  sendToWindowManager(c, window, c.atom("_NET_WM_DESKTOP"), {kAllDesktops, 1});

  xcb_map_window(c.get(), window);
  uint32_t values[] = {uint32_t(screen.x), uint32_t(screen.y), uint32_t(screen.width), uint32_t(screen.height),
                       XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c.get(), window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT |
                           XCB_CONFIG_WINDOW_STACK_MODE,
                       values);
  // Window managers also hear it as a move request of the client.
  sendToWindowManager(c, window, c.atom("_NET_MOVERESIZE_WINDOW"),
                      {(1u << 8) | (1u << 9) | (1u << 10) | (1u << 11) | 1u, uint32_t(screen.x), uint32_t(screen.y),
                       uint32_t(screen.width), uint32_t(screen.height)});
  c.sync();
  // A window manager puts the window into a frame of its own once it is
  // mapped; the frame must let clicks through as well.
  bool windowManager = c.cardinal(c.root(), "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).has_value();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<xcb_window_t> around = frames(c, window);
  while (windowManager && around.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    around = frames(c, window);
  }
  for (xcb_window_t frame : around) letClicksThrough(c, frame);
  // Once it is managed, the window manager hears the states again (a toolkit
  // that mapped the window may have written its own over the first ones).
  for (size_t i = 0; i < states.size(); i += 2)
    sendToWindowManager(c, window, state, {kNetWmStateAdd, states[i], states[i + 1], 1});
  sendToWindowManager(c, window, c.atom("_NET_WM_DESKTOP"), {kAllDesktops, 1});
  c.sync();
  if (c.broken()) return "the X connection broke";
  return {};
}

std::optional<std::vector<Rect>> inputShape(Connection& c, xcb_window_t window) {
  if (!c.hasExtension(&xcb_shape_id)) return std::nullopt;
  auto reply = own(xcb_shape_get_rectangles_reply(
      c.get(), xcb_shape_get_rectangles(c.get(), window, XCB_SHAPE_SK_INPUT), nullptr));
  if (!reply) return std::nullopt;
  std::vector<Rect> out;
  auto* rects = xcb_shape_get_rectangles_rectangles(reply.get());
  for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i)
    out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  return out;
}

}  // namespace ombrel::x11
