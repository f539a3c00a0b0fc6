/*
 * Reaches the clipboard of a compositor that tells it just to the focused window, by putting up a
 * window of one transparent pixel and waiting for the keyboard focus. types() and read() answer
 * from `owned` while the selection is ours; otherwise they, and set() in either case, call
 * focus(), do their work and call done(), which takes the window down unless hold() keeps it.
 * Compositor events change the shared State through the listeners whenever the connection is
 * pumped or a roundtrip runs. A source of ours outlives the window, so its contents go on being
 * served without the focus.
 */
#include "platform/wayland/focus_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/wayland/selection_transfer.hpp"
#include "platform/wayland/xdg-shell-client-protocol.h"

namespace ombrel::wayland {

// Its address is the data of the listeners, so it must stay put while the proxies live; `state_`
// keeps it on the heap. map() is defined further down, as it needs the listener tables.
struct FocusClipboard::State {
  Connection* connection = nullptr;
  std::chrono::milliseconds focusTimeout{};
  wl_compositor* compositor = nullptr;
  xdg_wm_base* shell = nullptr;
  wl_shm* shm = nullptr;
  wl_buffer* pixel = nullptr;  // the window's one transparent pixel
  wl_data_device_manager* manager = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;  // while the seat has one
  wl_data_device* device = nullptr;
  std::string title, appId;
  KeyboardKeys keys;
  std::function<void(const KeyPress&)> onKey;

  // The window, while it is up.
  wl_surface* surface = nullptr;
  xdg_surface* shellSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool attached = false;
  bool focused = false;
  // From the latest keyboard enter; set_selection needs the serial of such an event to be
  // accepted.
  uint32_t focusSerial = 0;
  // The selection is told to a window as the focus comes (before the focus
  // by the protocol's word, after it in wlroots): that telling is no change.
  bool toldSinceMap = false;
  bool awaitingTold = false;
  // hold() calls not yet released; while above 0, done() leaves the window up.
  int holds = 0;

  // Offers introduced and not yet used or dropped, with their types.
  std::map<wl_data_offer*, std::vector<std::string>> offers;
  // The selection as told when the focus came, and its changes since; none
  // while the window has no focus.
  wl_data_offer* selection = nullptr;
  wl_data_source* source = nullptr;  // ours, while it is the selection
  std::map<std::string, std::string> owned;
  std::map<std::string, std::shared_ptr<const std::string>> serving;
  uint64_t changes = 0;
  std::string problem;

  void drop(wl_data_offer*& offer) {
    if (!offer) return;
    offers.erase(offer);
    wl_data_offer_destroy(offer);
    offer = nullptr;
  }
  void dropSource() {
    if (source) wl_data_source_destroy(source);
    source = nullptr;
    owned.clear();
    serving.clear();
  }
  // xdg-shell wants the toplevel gone before its xdg_surface, and that before the wl_surface. The
  // selection's offer goes too, as it is tied to the focus; `source` stays, so the clipboard
  // remains ours. With no window up, this just drops the offer and flushes.
  void unmap() {
    if (toplevel) xdg_toplevel_destroy(toplevel);
    if (shellSurface) xdg_surface_destroy(shellSurface);
    if (surface) wl_surface_destroy(surface);
    toplevel = nullptr;
    shellSurface = nullptr;
    surface = nullptr;
    attached = false;
    focused = false;
    drop(selection);
    if (!connection->broken()) wl_display_flush(connection->display());
  }
  void map();
  void makePixel();
};

namespace {

// Fills the listener slots of events not needed here: libwayland calls through the slot, so it
// must not be null.
template <class... A>
void ignore(void*, A...) {}

// The keyboard: where the focus is, and the keys it brings.
void keyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  static_cast<FocusClipboard::State*>(data)->keys.keymap(format, fd, size);
}
void keyboardEnter(void* data, wl_keyboard*, uint32_t serial, wl_surface* surface, wl_array*) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  // An enter for a window already taken down may still arrive and must not count as focus.
  if (!surface || surface != s->surface) return;
  s->focused = true;
  s->focusSerial = serial;
  // If the selection came before this enter, the next one is a real change; if not, the next one
  // is just the telling that belongs to the focus and is not counted.
  s->awaitingTold = !s->toldSinceMap;
}
void keyboardLeave(void* data, wl_keyboard*, uint32_t, wl_surface*) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  // The selection is told again at the next focus; unseen changes meanwhile.
  s->focused = false;
  s->drop(s->selection);
}
void keyboardKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (!s->focused || !s->onKey || state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
  if (auto press = s->keys.press(key)) s->onKey(*press);
}
void keyboardModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                       uint32_t group) {
  static_cast<FocusClipboard::State*>(data)->keys.modifiers(depressed, latched, locked, group);
}
const wl_keyboard_listener kKeyboardListener = {keyboardKeymap, keyboardEnter,     keyboardLeave,
                                                keyboardKey,    keyboardModifiers, ignore<wl_keyboard*, int32_t, int32_t>};

void seatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  bool has = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  // The event can repeat with the same capabilities, so a keyboard is taken just when none is held
  // and given up just when one is.
  if (has && !s->keyboard) {
    s->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(s->keyboard, &kKeyboardListener, s);
  } else if (!has && s->keyboard) {
    if (wl_keyboard_get_version(s->keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
      wl_keyboard_release(s->keyboard);
    else
      wl_keyboard_destroy(s->keyboard);
    s->keyboard = nullptr;
    // Without the keyboard no leave event will come to end the focus.
    s->focused = false;
  }
}
const wl_seat_listener kSeatListener = {seatCapabilities, ignore<wl_seat*, const char*>};

void shellPing(void*, xdg_wm_base* shell, uint32_t serial) { xdg_wm_base_pong(shell, serial); }
const xdg_wm_base_listener kShellListener = {shellPing};

void surfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (surface != s->shellSurface) return;
  // The acknowledgement must precede the commit of the buffer; xdg-shell forbids attaching one
  // before the first configure. Later configures are acknowledged and change nothing.
  xdg_surface_ack_configure(surface, serial);
  if (s->attached) return;
  // The first configure: the window shows (and may get the focus).
  wl_surface_attach(s->surface, s->pixel, 0, 0);
  wl_surface_damage(s->surface, 0, 0, 1, 1);
  wl_surface_commit(s->surface);
  s->attached = true;
}
const xdg_surface_listener kSurfaceListener = {surfaceConfigure};

// The window keeps its one pixel whatever size it is offered, and is taken
// down by us alone.
const xdg_toplevel_listener kToplevelListener = {ignore<xdg_toplevel*, int32_t, int32_t, wl_array*>,
                                                 ignore<xdg_toplevel*>, ignore<xdg_toplevel*, int32_t, int32_t>,
                                                 ignore<xdg_toplevel*, wl_array*>};

void offerType(void* data, wl_data_offer* offer, const char* type) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (auto it = s->offers.find(offer); it != s->offers.end()) it->second.emplace_back(type);
}
const wl_data_offer_listener kOfferListener = {offerType, ignore<wl_data_offer*, uint32_t>,
                                               ignore<wl_data_offer*, uint32_t>};

void deviceOffer(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  s->offers[offer];
  wl_data_offer_add_listener(offer, &kOfferListener, s);
}
void deviceSelection(void* data, wl_data_device*, wl_data_offer* offer) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (offer != s->selection) s->drop(s->selection);
  s->selection = offer;
  // Without the focus the event is the early telling and sets `toldSinceMap`; with the focus and
  // `awaitingTold` set it is the late telling, which clears that flag; otherwise it counts. With
  // `changes` at 4, a late telling leaves 4 and the next event makes it 5.
  if (!s->focused)
    s->toldSinceMap = true;
  else if (!std::exchange(s->awaitingTold, false))
    ++s->changes;
}
// Drags are not ours: their offers are let go.
void deviceEnter(void* data, wl_data_device*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer* offer) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (offer && offer != s->selection) s->drop(offer);
}
const wl_data_device_listener kDeviceListener = {
    deviceOffer,           deviceEnter, ignore<wl_data_device*>, ignore<wl_data_device*, uint32_t, wl_fixed_t, wl_fixed_t>,
    ignore<wl_data_device*>, deviceSelection};

void sourceSend(void* data, wl_data_source* source, const char* type, int32_t fd) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  auto it = s->serving.find(type);
  if (source != s->source || it == s->serving.end()) {
    ::close(fd);
    return;
  }
  serveReader(fd, it->second);
}
void sourceCancelled(void* data, wl_data_source* source) {
  auto* s = static_cast<FocusClipboard::State*>(data);
  if (source != s->source) {
    wl_data_source_destroy(source);
    return;
  }
  // The contents go with the source. The count below is kept to the unfocused case because
  // deviceSelection() counts the change when the window has the focus.
  s->dropSource();
  // Another program took the selection; seen even without the focus.
  if (!s->focused) ++s->changes;
}
const wl_data_source_listener kSourceListener = {ignore<wl_data_source*, const char*>, sourceSend, sourceCancelled,
                                                 ignore<wl_data_source*>, ignore<wl_data_source*>,
                                                 ignore<wl_data_source*, uint32_t>};

}  // namespace

// One ARGB8888 pixel of 4 zero bytes, so size and stride are both 4. The buffer keeps the pool's
// memory, so pool and descriptor can go at once.
void FocusClipboard::State::makePixel() {
  int fd = ::memfd_create("ombrel-clipboard", MFD_CLOEXEC);
  if (fd < 0) throw Error(std::string("no memory for the clipboard window: ") + std::strerror(errno));
  uint32_t transparent = 0;
  if (::write(fd, &transparent, sizeof transparent) != sizeof transparent) {
    ::close(fd);
    throw Error("no memory for the clipboard window");
  }
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, sizeof transparent);
  pixel = wl_shm_pool_create_buffer(pool, 0, 1, 1, sizeof transparent, WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
}

void FocusClipboard::State::map() {
  // Both flags describe one window's focus, so they start over before the new surface can receive
  // events.
  toldSinceMap = false;
  awaitingTold = false;
  surface = wl_compositor_create_surface(compositor);
  shellSurface = xdg_wm_base_get_xdg_surface(shell, surface);
  xdg_surface_add_listener(shellSurface, &kSurfaceListener, this);
  toplevel = xdg_surface_get_toplevel(shellSurface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, this);
  xdg_toplevel_set_title(toplevel, title.c_str());
  xdg_toplevel_set_app_id(toplevel, appId.c_str());
  // A fixed size: tiling compositors float such windows instead of making
  // room for them.
  xdg_toplevel_set_min_size(toplevel, 1, 1);
  xdg_toplevel_set_max_size(toplevel, 1, 1);
  // A commit with no buffer attached asks for the first configure; surfaceConfigure() then
  // attaches the pixel.
  wl_surface_commit(surface);
  wl_display_flush(connection->display());
}

bool FocusClipboard::offered(const Connection& connection) {
  return connection.has(wl_compositor_interface.name) && connection.has(xdg_wm_base_interface.name) &&
         connection.has(wl_shm_interface.name) && connection.has(wl_data_device_manager_interface.name) &&
         connection.has(wl_seat_interface.name);
}

FocusClipboard::FocusClipboard(const std::string& name) : FocusClipboard(std::make_unique<Connection>(name)) {}

FocusClipboard::FocusClipboard(std::unique_ptr<Connection> connection, std::chrono::milliseconds focusTimeout,
                               std::string title, std::string appId)
    : connection_(std::move(connection)), state_(std::make_unique<State>()) {
  if (!offered(*connection_))
    throw Error("the compositor offers no windows or clipboard (xdg-shell, wl_shm, wl_data_device_manager, wl_seat)");
  auto& s = *state_;
  s.connection = connection_.get();
  s.focusTimeout = focusTimeout;
  s.title = std::move(title);
  s.appId = std::move(appId);
  s.compositor = static_cast<wl_compositor*>(connection_->bind(&wl_compositor_interface, 4));
  s.shell = static_cast<xdg_wm_base*>(connection_->bind(&xdg_wm_base_interface, 1));
  xdg_wm_base_add_listener(s.shell, &kShellListener, &s);
  s.shm = static_cast<wl_shm*>(connection_->bind(&wl_shm_interface, 1));
  s.manager = static_cast<wl_data_device_manager*>(connection_->bind(&wl_data_device_manager_interface, 3));
  // A seat of our own: the connection's carries no listener.
  s.seat = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 5));
  wl_seat_add_listener(s.seat, &kSeatListener, &s);
  s.device = wl_data_device_manager_get_data_device(s.manager, s.seat);
  wl_data_device_add_listener(s.device, &kDeviceListener, &s);
  s.makePixel();
  connection_->roundtrip();  // the seat's keyboard comes at once
}

FocusClipboard::~FocusClipboard() {
  auto& s = *state_;
  // The window and its selection go first; drop() has then erased that offer, so the loop over
  // `offers` meets just the rest.
  s.unmap();
  s.dropSource();
  for (auto& [offer, types] : s.offers) wl_data_offer_destroy(offer);
  if (s.device) {
    if (wl_data_device_get_version(s.device) >= WL_DATA_DEVICE_RELEASE_SINCE_VERSION)
      wl_data_device_release(s.device);
    else
      wl_data_device_destroy(s.device);
  }
  // Reported as a loss of the keyboard, so the choice between release and destroy is made in one
  // place.
  if (s.keyboard) seatCapabilities(&s, s.seat, 0);
  if (s.seat) {
    if (wl_seat_get_version(s.seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
      wl_seat_release(s.seat);
    else
      wl_seat_destroy(s.seat);
  }
  if (s.pixel) wl_buffer_destroy(s.pixel);
  if (s.manager) wl_data_device_manager_destroy(s.manager);
  if (s.shm) wl_shm_destroy(s.shm);
  if (s.shell) xdg_wm_base_destroy(s.shell);
  if (s.compositor) wl_compositor_destroy(s.compositor);
  if (!connection_->broken()) wl_display_flush(connection_->display());
}

// Returns true at once when the focus is already held; otherwise maps a fresh window and serves
// events until keyboardEnter() sets `focused`, the time is up or the connection breaks. A false
// result leaves the reason in `problem`.
bool FocusClipboard::focus() {
  auto& s = *state_;
  if (connection_->broken()) {
    s.problem = "the Wayland connection failed";
    return false;
  }
  if (s.focused) {
    s.problem.clear();
    return true;
  }
  if (!s.keyboard) wl_display_roundtrip(connection_->display());  // a keyboard may have come since
  if (!s.keyboard) {
    s.problem = "the seat has no keyboard, so no window of ours can get the keyboard focus the clipboard needs";
    return false;
  }
  // A window that lost the focus gets it again only as a new one.
  if (s.surface) s.unmap();
  s.map();
  // A fixed deadline keeps other events from stretching the wait: with a timeout of 500 ms and an
  // event after 200 ms, the next poll gets at most 300.
  auto deadline = std::chrono::steady_clock::now() + s.focusTimeout;
  while (!s.focused && !connection_->broken()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{connection_->fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    connection_->pump();
  }
  // What the compositor sends with the focus has come once it answered.
  if (s.focused && wl_display_roundtrip(connection_->display()) >= 0) {
    // If no selection was told with the focus, a later one is a real change and must be counted.
    s.awaitingTold = false;
    s.problem.clear();
    return true;
  }
  s.focused = false;
  s.problem = connection_->broken()
                  ? "the Wayland connection failed"
                  : "the compositor gave the clipboard window (\"" + s.title + "\") no keyboard focus within " +
                        std::to_string(s.focusTimeout.count()) + " ms, and a Wayland clipboard without data control is "
                        "reached only with the focus";
  // A held window stays up after a timeout, so a focus that comes later still reaches
  // keyboardEnter().
  if (s.holds == 0) s.unmap();
  return false;
}

// Pairs with a successful focus(); the unmap drops the selection's offer, so results must be
// copied out before.
void FocusClipboard::done() {
  if (state_->holds == 0 && state_->surface) state_->unmap();
}

void FocusClipboard::hold() {
  // Counted first, so that a focus() that times out leaves the window up. Its result is not
  // returned; problem() tells of a failure.
  ++state_->holds;
  focus();
}

void FocusClipboard::release() {
  // A release() without a hold() leaves the count at 0 instead of going negative.
  if (state_->holds > 0) --state_->holds;
  done();
}

std::string FocusClipboard::problem() const { return state_->problem; }
void FocusClipboard::onKey(std::function<void(const KeyPress&)> handler) { state_->onKey = std::move(handler); }
bool FocusClipboard::mapped() const { return state_->surface != nullptr; }
bool FocusClipboard::focused() const { return state_->focused; }
bool FocusClipboard::owner() const { return state_->source != nullptr; }
uint64_t FocusClipboard::changes() const { return state_->changes; }

std::vector<std::string> FocusClipboard::types() {
  auto& s = *state_;
  std::vector<std::string> found;
  if (s.source) {
    for (const auto& [type, data] : s.owned) found.push_back(type);
    return found;
  }
  if (!focus()) return found;
  if (s.selection)
    if (auto it = s.offers.find(s.selection); it != s.offers.end()) found = it->second;
  done();
  return found;
}

std::optional<std::string> FocusClipboard::read(const std::string& type, std::size_t limit) {
  auto& s = *state_;
  if (s.source) {
    auto it = s.owned.find(type);
    if (it == s.owned.end() || it->second.size() > limit) return std::nullopt;
    return it->second;
  }
  if (!focus()) return std::nullopt;
  std::optional<std::string> data;
  auto it = s.selection ? s.offers.find(s.selection) : s.offers.end();
  int pipe[2];
  // The pipe is made last, after the type is found, so the other outcomes leave no descriptors to
  // close.
  if (it != s.offers.end() && std::find(it->second.begin(), it->second.end(), type) != it->second.end() &&
      ::pipe2(pipe, O_CLOEXEC) == 0) {
    // The flush sends the request before the wait begins. Our write end must be closed, or the
    // pipe has no end of file when the owner finishes.
    wl_data_offer_receive(s.selection, type.c_str(), pipe[1]);
    wl_display_flush(connection_->display());
    ::close(pipe[1]);
    data = readFromOwner(*connection_, pipe[0], limit);
  }
  // Only now may the window go: unmapping earlier would destroy the offer during the transfer.
  done();
  return data;
}

bool FocusClipboard::set(const std::map<std::string, std::string>& contents) {
  auto& s = *state_;
  if (!focus()) return false;
  wl_data_source* previous = std::exchange(s.source, nullptr);
  s.owned.clear();
  s.serving.clear();
  s.source = wl_data_device_manager_create_data_source(s.manager);
  wl_data_source_add_listener(s.source, &kSourceListener, &s);
  for (const auto& [type, data] : contents) {
    wl_data_source_offer(s.source, type.c_str());
    s.serving[type] = std::make_shared<const std::string>(data);
  }
  s.owned = contents;
  // Taken after focus() so that the comparison below covers this set() alone: from 4, a counted
  // selection event gives 5, and without one the count is raised to 5.
  uint64_t before = s.changes;
  wl_data_device_set_selection(s.device, s.source, s.focusSerial);
  // The earlier contents of ours go once the new ones are the selection.
  if (previous) wl_data_source_destroy(previous);
  // Events of the roundtrip can include `cancelled`, for which sourceCancelled() clears `source`;
  // the checks below rest on that.
  bool answered = wl_display_roundtrip(connection_->display()) >= 0;
  // The compositor tells the focused window of the new selection; one that
  // does not still counts it.
  if (s.changes == before) ++s.changes;
  if (!answered)
    s.problem = "the Wayland connection failed";
  else if (!s.source)
    s.problem = "the compositor did not take the selection from the clipboard window";
  // The source stays after the window goes, so sourceSend() goes on serving readers while the
  // connection is pumped.
  done();
  return answered && s.source != nullptr;
}

}  // namespace ombrel::wayland
