#include "service/assistant/clipboard.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "platform/poll_thread.hpp"
#include "platform/portal/session_type.hpp"
#include "platform/wayland/focus_clipboard.hpp"
#include "platform/wayland/seat_clipboard.hpp"

namespace ombrel::service {

namespace {

constexpr std::size_t kIncrChunk = 256 * 1024;
constexpr auto kReplyTimeout = std::chrono::seconds(2);

struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A requestor that goes away mid-transfer never asks for the rest; its
// transfer is dropped after this long.
constexpr auto kTransferLifetime = std::chrono::seconds(30);

using EventPtr = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// The names plain text goes by: MIME types on Wayland, atoms on X (the first
// ones are preferred when reading).
constexpr const char* kTextTargets[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
// The most a Wayland selection's text may hold when read.
constexpr std::size_t kWaylandTextLimit = 64 * 1024 * 1024;

}  // namespace

struct Clipboard::State {
  std::unique_ptr<platform::PollThread> thread;

  // Touched only on the clipboard thread.
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  std::map<std::string, xcb_atom_t> atoms;
  std::map<xcb_atom_t, std::shared_ptr<const std::string>> owned;  // target -> contents
  bool owner = false;
  xcb_timestamp_t ownedSince = 0;
  std::vector<Transfer> transfers;
  // In a Wayland session, the compositor's clipboard instead of X's (whose
  // CLIPBOARD, XWayland's, holds only what X programs copy).
  std::unique_ptr<wayland::SeatClipboard> wayland;
  std::string waylandProblem;
  bool toldFocusWindow = false;
  int waylandHolds = 0;  // holdFocus(true) calls not yet undone

  // The Wayland clipboard of a Wayland session; nullptr in an X session, or
  // when there is none (said once in the log).
  wayland::SeatClipboard* waylandClipboard() {
    if (platform::sessionType() != platform::SessionType::wayland) return nullptr;
    if (wayland && !wayland->broken()) return wayland.get();
    wayland.reset();
    try {
      wayland = wayland::openSeatClipboard();
      waylandProblem.clear();
      if (dynamic_cast<wayland::FocusClipboard*>(wayland.get()) && !std::exchange(toldFocusWindow, true))
        log("clipboard: without the compositor's data control (none offered, or OMBREL_WAYLAND_CLIPBOARD=window), "
            "each read and copy maps a 1x1 window of ours (\"" + std::string(wayland::FocusClipboard::kTitle) +
            "\") that takes the keyboard focus for a moment");
      for (int i = 0; i < waylandHolds; ++i) wayland->hold();
    } catch (const std::exception& e) {
      if (waylandProblem != e.what()) log(std::string("clipboard: unavailable in this Wayland session: ") + e.what());
      waylandProblem = e.what();
    }
    return wayland.get();
  }

  // After a Wayland read or copy that came to nothing: why, when the road knows.
  void tellWaylandProblem(wayland::SeatClipboard& clipboard) {
    std::string problem = clipboard.problem();
    if (!problem.empty()) log("clipboard: " + problem);
  }

  xcb_atom_t atom(const std::string& name) {
    if (auto it = atoms.find(name); it != atoms.end()) return it->second;
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    atoms[name] = value;
    return value;
  }

  void disconnect() {
    if (connection) xcb_disconnect(connection);
    connection = nullptr;
    window = 0;
    atoms.clear();
    owned.clear();
    owner = false;
    transfers.clear();
  }

  bool connected() {
    if (connection && !xcb_connection_has_error(connection)) return true;
    disconnect();
    if (!std::getenv("DISPLAY")) return false;
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      connection = nullptr;
      return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
      disconnect();
      return false;
    }
    window = xcb_generate_id(connection);
    uint32_t mask = XCB_CW_EVENT_MASK;
    uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screens.data->root_visual, mask, values);
    static const char title[] = "ombrel clipboard";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    xcb_flush(connection);
    return true;
  }

  // Waits for an event that `match` accepts, serving every other event meanwhile.
  template <class Match>
  EventPtr waitFor(Match match, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
        EventPtr event(raw, &std::free);
        if (match(event.get())) return event;
        handle(event.get());
      }
      if (xcb_connection_has_error(connection)) return EventPtr(nullptr, &std::free);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return EventPtr(nullptr, &std::free);
      pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

  xcb_timestamp_t timestamp() {
    xcb_atom_t property = atom("OMBREL_TIMESTAMP");
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    auto event = waitFor(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == window && p->atom == property;
        },
        kReplyTimeout);
    if (!event) return XCB_CURRENT_TIME;
    return reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
  }

  bool take(std::map<xcb_atom_t, std::shared_ptr<const std::string>> contents) {
    if (!connected()) return false;
    xcb_atom_t clipboard = atom("CLIPBOARD");
    xcb_timestamp_t time = timestamp();
    xcb_set_selection_owner(connection, window, clipboard, time);
    auto cookie = xcb_get_selection_owner(connection, clipboard);
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    bool ours = reply && reply->owner == window;
    std::free(reply);
    owner = ours;
    if (ours) {
      owned = std::move(contents);
      ownedSince = time;
    } else {
      owned.clear();
    }
    return ours;
  }

  void notify(const xcb_selection_request_event_t* request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request->time;
    event.requestor = request->requestor;
    event.selection = request->selection;
    event.target = request->target;
    event.property = property;
    xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
  }

  void serve(const xcb_selection_request_event_t* request) {
    xcb_atom_t property = request->property ? request->property : request->target;
    if (!owner || request->selection != atom("CLIPBOARD")) {
      notify(request, XCB_ATOM_NONE);
      return;
    }
    if (request->target == atom("TARGETS")) {
      std::vector<xcb_atom_t> targets{atom("TARGETS"), atom("TIMESTAMP")};
      for (const auto& [target, contents] : owned) targets.push_back(target);
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(targets.size()), targets.data());
      notify(request, property);
      return;
    }
    if (request->target == atom("TIMESTAMP")) {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                          &ownedSince);
      notify(request, property);
      return;
    }
    auto it = owned.find(request->target);
    if (it == owned.end()) {
      notify(request, XCB_ATOM_NONE);
      return;
    }
    const auto& data = it->second;
    if (data->size() > kIncrChunk) {
      // Large contents go in chunks: the requestor deletes the property after
      // each one, which asks for the next; an empty chunk ends the transfer.
      uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_change_window_attributes(connection, request->requestor, XCB_CW_EVENT_MASK, mask);
      uint32_t size = static_cast<uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, atom("INCR"), 32, 1, &size);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(transfers, [&](const Transfer& t) { return now - t.started > kTransferLifetime; });
      transfers.push_back(Transfer{request->requestor, property, request->target, data, 0});
    } else {
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, request->target, 8,
                          static_cast<uint32_t>(data->size()), data->data());
    }
    notify(request, property);
  }

  void continueTransfer(const xcb_property_notify_event_t* event) {
    if (event->state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != event->window || it->property != event->atom) continue;
      std::size_t length = std::min(kIncrChunk, it->data->size() - it->offset);
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<uint32_t>(length), it->data->data() + it->offset);
      xcb_flush(connection);
      it->offset += length;
      if (length == 0) transfers.erase(it);
      return;
    }
  }

  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        serve(reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // The notice may be older than our latest take (the clipboard put
        // back after a paste): the server says whether we lost it.
        if (clear->selection == atom("CLIPBOARD")) currentOwner();
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        continueTransfer(reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      default:
        break;
    }
  }

  std::optional<std::string> readProperty(xcb_atom_t property, xcb_atom_t* type) {
    auto cookie = xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    *type = reply->type;
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    xcb_flush(connection);
    return value;
  }

  std::optional<std::string> convert(xcb_atom_t target) {
    xcb_atom_t clipboard = atom("CLIPBOARD");
    xcb_atom_t property = atom("OMBREL_SELECTION");
    xcb_delete_property(connection, window, property);
    xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    auto event = waitFor(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == window && n->selection == clipboard;
        },
        kReplyTimeout);
    if (!event) return std::nullopt;
    auto* notified = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
    if (notified->property == XCB_ATOM_NONE) return std::nullopt;
    xcb_atom_t type = XCB_ATOM_NONE;
    auto value = readProperty(property, &type);  // deletes the property
    if (!value || type != atom("INCR")) return value;
    std::string whole;
    while (true) {
      auto next = waitFor(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          kReplyTimeout);
      if (!next) return std::nullopt;
      auto chunk = readProperty(property, &type);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return whole;
      whole += *chunk;
    }
  }

  // The selection's owner as the X server has it now. Another program may
  // have taken the selection from us a moment ago, with its notice
  // (SelectionClear) not yet served: work posted to this thread runs before
  // the events that came meanwhile. The server's answer counts, so what we
  // held is never read back as the other program's contents.
  xcb_window_t currentOwner() {
    auto cookie = xcb_get_selection_owner(connection, atom("CLIPBOARD"));
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(connection, cookie, nullptr);
    xcb_window_t current = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    if (current != window && owner) {
      owner = false;
      owned.clear();
    }
    return current;
  }

  std::optional<std::string> readText() {
    if (platform::sessionType() == platform::SessionType::wayland) {
      auto* w = waylandClipboard();
      if (!w) return std::nullopt;
      w->hold();  // one focus for every type tried
      std::optional<std::string> text;
      for (const char* type : kTextTargets)
        if ((text = w->read(type, kWaylandTextLimit))) break;
      if (!text) tellWaylandProblem(*w);
      w->release();
      return text;
    }
    if (!connected()) return std::nullopt;
    xcb_window_t current = currentOwner();
    if (current == XCB_WINDOW_NONE) return std::nullopt;
    if (current == window) {
      if (auto it = owned.find(atom("UTF8_STRING")); it != owned.end()) return *it->second;
      return std::nullopt;
    }
    if (auto text = convert(atom("UTF8_STRING"))) return text;
    return convert(XCB_ATOM_STRING);
  }

  std::string atomName(xcb_atom_t atom) {
    auto cookie = xcb_get_atom_name(connection, atom);
    xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(connection, cookie, nullptr);
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
  }

  std::map<std::string, std::string> readAll(std::size_t limit) {
    std::map<std::string, std::string> contents;
    if (platform::sessionType() == platform::SessionType::wayland) {
      auto* w = waylandClipboard();
      if (!w) return contents;
      w->hold();  // one focus for the types and every read
      std::size_t total = 0;
      for (const auto& type : w->types()) {
        if (contents.count(type)) continue;
        auto data = w->read(type, limit - total);
        if (!data) continue;
        total += data->size();
        contents[type] = std::move(*data);
      }
      if (contents.empty()) tellWaylandProblem(*w);
      w->release();
      return contents;
    }
    if (!connected()) return contents;
    xcb_window_t current = currentOwner();
    if (current == XCB_WINDOW_NONE) return contents;
    if (current == window) {
      for (const auto& [target, data] : owned) contents[atomName(target)] = *data;
      return contents;
    }
    auto list = convert(atom("TARGETS"));
    if (!list) return contents;
    std::size_t total = 0;
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->data());
    for (std::size_t i = 0; i < list->size() / sizeof(xcb_atom_t); ++i) {
      std::string name = atomName(atoms[i]);
      // Requests about the selection itself, not its contents.
      if (name.empty() || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
          name == "DELETE" || name.rfind("INSERT_", 0) == 0 || contents.count(name))
        continue;
      auto data = convert(atoms[i]);
      if (!data || total + data->size() > limit) continue;
      total += data->size();
      contents[name] = std::move(*data);
    }
    return contents;
  }

  // After every wake-up of the thread: the requests other programs made.
  void serveEvents() {
    if (wayland) wayland->serve();
    if (!connection || xcb_connection_has_error(connection)) return;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
      EventPtr event(raw, &std::free);
      handle(event.get());
    }
    xcb_flush(connection);
  }
};

Clipboard::Clipboard() : state_(new State()) {
  auto* state = state_;
  state->thread = std::make_unique<platform::PollThread>(
      "ombrel.clipboard",
      platform::PollThread::Owner{
          .descriptor = [state] {
            if (state->wayland && !state->wayland->broken()) return state->wayland->fd();
            return state->connection && !xcb_connection_has_error(state->connection)
                       ? xcb_get_file_descriptor(state->connection)
                       : -1;
          },
          .serve = [state] { state->serveEvents(); },
          .timeoutMs = {}});
}

Clipboard& Clipboard::shared() {
  // Never destroyed: its thread serves the selection until the process ends.
  static Clipboard* instance = new Clipboard();
  return *instance;
}

void Clipboard::post(std::function<void()> work) { state_->thread->post(std::move(work)); }

void Clipboard::postAndWait(std::function<void()> work) { state_->thread->postAndWait(std::move(work)); }

std::optional<std::string> Clipboard::readText() { return state_->readText(); }

bool Clipboard::writeText(const std::string& text) {
  if (platform::sessionType() == platform::SessionType::wayland) {
    std::map<std::string, std::string> contents;
    for (const char* type : kTextTargets) contents[type] = text;
    return writeAll(contents);
  }
  auto contents = std::make_shared<const std::string>(text);
  std::map<xcb_atom_t, std::shared_ptr<const std::string>> owned;
  if (!state_->connected()) return false;
  for (const char* target : kTextTargets)
    owned[state_->atom(target)] = contents;
  return state_->take(std::move(owned));
}

bool Clipboard::writeImage(const std::string& png) {
  if (platform::sessionType() == platform::SessionType::wayland) return writeAll({{"image/png", png}});
  if (!state_->connected()) return false;
  std::map<xcb_atom_t, std::shared_ptr<const std::string>> owned;
  owned[state_->atom("image/png")] = std::make_shared<const std::string>(png);
  return state_->take(std::move(owned));
}

std::map<std::string, std::string> Clipboard::readAll(std::size_t limit) { return state_->readAll(limit); }

Clipboard::FocusHold Clipboard::holdFocus(bool hold) {
  if (!hold && state_->waylandHolds == 0) return FocusHold::notNeeded;
  auto* w = state_->waylandClipboard();  // a new one is held as often as the old one was
  state_->waylandHolds += hold ? 1 : -1;
  if (!w) return FocusHold::notNeeded;
  if (!hold) {
    w->release();
    return FocusHold::notNeeded;
  }
  w->hold();
  auto* window = dynamic_cast<wayland::FocusClipboard*>(w);
  if (!window) return FocusHold::notNeeded;
  if (window->focused()) return FocusHold::held;
  state_->tellWaylandProblem(*w);
  return FocusHold::notGiven;
}

std::optional<uint64_t> Clipboard::changes() {
  auto* w = state_->waylandClipboard();
  if (!w) return std::nullopt;
  w->serve();
  return w->changes();
}

bool Clipboard::ownsSelection() {
  if (platform::sessionType() == platform::SessionType::wayland) {
    auto* w = state_->waylandClipboard();
    if (!w) return false;
    w->serve();
    return w->owner();
  }
  if (!state_->connected()) return false;
  return state_->currentOwner() == state_->window;
}

bool Clipboard::writeAll(const std::map<std::string, std::string>& contents) {
  if (platform::sessionType() == platform::SessionType::wayland) {
    auto* w = state_->waylandClipboard();
    if (!w) return false;
    if (w->set(contents)) return true;
    state_->tellWaylandProblem(*w);
    return false;
  }
  if (!state_->connected()) return false;
  std::map<xcb_atom_t, std::shared_ptr<const std::string>> owned;
  for (const auto& [name, data] : contents) owned[state_->atom(name)] = std::make_shared<const std::string>(data);
  return state_->take(std::move(owned));
}

}  // namespace ombrel::service
