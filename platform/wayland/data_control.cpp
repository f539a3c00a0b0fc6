/*
 * Keeps a picture of the seat's clipboard from data-control events and answers reads from it. An
 * introduced offer gets an entry in `offers`, its types fill that entry, and a selection event
 * then makes it the current one. read() answers from `owned` while the selection is ours and
 * otherwise has the owner write into a pipe; set() creates a source whose send events are served
 * from `serving`. The callbacks change State when the connection dispatches events, in serve() or
 * in a roundtrip.
 */
#include "platform/wayland/data_control.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <utility>

#include "platform/wayland/selection_transfer.hpp"
#include "platform/wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace ombrel::wayland {

struct DataControl::State {
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  // Offers introduced and not yet used or dropped, with their types.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;
  zwlr_data_control_offer_v1* primary = nullptr;
  zwlr_data_control_source_v1* source = nullptr;  // ours, while it is the selection
  std::map<std::string, std::string> owned;
  // Shared, so bytes still held elsewhere outlive the clearing of this map.
  std::map<std::string, std::shared_ptr<const std::string>> serving;
  uint64_t changes = 0;

  // Takes the pointer by reference to null it, so a second call does nothing and the map keeps no
  // entry for a destroyed proxy.
  void drop(zwlr_data_control_offer_v1*& offer) {
    if (!offer) return;
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
    offer = nullptr;
  }
  void dropSource() {
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    owned.clear();
    serving.clear();
  }
};

namespace {

void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
  auto* s = static_cast<DataControl::State*>(data);
  if (auto it = s->offers.find(offer); it != s->offers.end()) it->second.emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOfferListener = {offerType};

void deviceOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControl::State*>(data);
  // The empty entry must exist before the types arrive, since offerType() ignores offers it does
  // not find.
  s->offers[offer];
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, s);
}
void deviceSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<DataControl::State*>(data);
  // The same offer told again is kept; a null offer means there is no selection and leaves types()
  // with nothing.
  if (offer != s->selection) s->drop(s->selection);
  s->selection = offer;
  ++s->changes;
}
// With `device` null, set() returns false from here on and the destructor does not destroy it
// twice.
void deviceFinished(void* data, zwlr_data_control_device_v1* device) {
  auto* s = static_cast<DataControl::State*>(data);
  s->drop(s->selection);
  s->drop(s->primary);
  zwlr_data_control_device_v1_destroy(device);
  s->device = nullptr;
}
void devicePrimary(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // Only the clipboard is used; the primary selection's offers are let go.
  auto* s = static_cast<DataControl::State*>(data);
  if (offer != s->primary) s->drop(s->primary);
  s->primary = offer;
}
const zwlr_data_control_device_v1_listener kDeviceListener = {deviceOffer, deviceSelection, deviceFinished,
                                                              devicePrimary};

void sourceSend(void* data, zwlr_data_control_source_v1* source, const char* type, int32_t fd) {
  auto* s = static_cast<DataControl::State*>(data);
  auto it = s->serving.find(type);
  // Closing the descriptor gives the reader an end of file instead of an endless wait.
  if (source != s->source || it == s->serving.end()) {
    ::close(fd);
    return;
  }
  serveReader(fd, it->second);
}
void sourceCancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* s = static_cast<DataControl::State*>(data);
  // A replaced source must not clear the contents of the current one.
  if (source == s->source)
    s->dropSource();
  else
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener kSourceListener = {sourceSend, sourceCancelled};

}  // namespace

bool DataControl::offered(const Connection& connection) {
  return connection.has(zwlr_data_control_manager_v1_interface.name);
}

DataControl::DataControl(const std::string& name) : DataControl(std::make_unique<Connection>(name)) {}

DataControl::DataControl(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)), state_(std::make_unique<State>()) {
  if (!offered(*connection_)) throw Error("the compositor offers no clipboard control (wlroots data-control)");
  if (!connection_->seat()) throw Error("the compositor has no seat");
  // Version 2 brings the primary selection events.
  state_->manager =
      static_cast<zwlr_data_control_manager_v1*>(connection_->bind(&zwlr_data_control_manager_v1_interface, 2));
  state_->device = zwlr_data_control_manager_v1_get_data_device(state_->manager, connection_->seat());
  zwlr_data_control_device_v1_add_listener(state_->device, &kDeviceListener, state_.get());
  connection_->roundtrip();  // the current selection comes at once
  // The selection found at the start was counted by deviceSelection() in that roundtrip and is no
  // change.
  state_->changes = 0;
}

DataControl::~DataControl() {
  state_->dropSource();
  state_->drop(state_->selection);
  state_->drop(state_->primary);
  // The drops above erased their entries, so this destroys just the offers left over.
  for (auto& [offer, types] : state_->offers) zwlr_data_control_offer_v1_destroy(offer);
  if (state_->device) zwlr_data_control_device_v1_destroy(state_->device);
  if (state_->manager) zwlr_data_control_manager_v1_destroy(state_->manager);
  if (!connection_->broken()) wl_display_flush(connection_->display());
}

std::vector<std::string> DataControl::types() {
  if (!state_->selection) return {};
  auto it = state_->offers.find(state_->selection);
  return it == state_->offers.end() ? std::vector<std::string>{} : it->second;
}

bool DataControl::owner() const { return state_->source != nullptr; }
const std::map<std::string, std::string>& DataControl::owned() const { return state_->owned; }
uint64_t DataControl::changes() const { return state_->changes; }

std::optional<std::string> DataControl::read(const std::string& type, std::size_t limit) {
  // Our own contents come from memory, with no pipe. A size equal to `limit` still passes: with a
  // limit of 10, 10 bytes are returned and 11 give none.
  if (owner()) {
    auto it = state_->owned.find(type);
    if (it == state_->owned.end() || it->second.size() > limit) return std::nullopt;
    return it->second;
  }
  auto offered = types();
  if (std::find(offered.begin(), offered.end(), type) == offered.end()) return std::nullopt;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  // The request must be flushed before the wait for the answer, and our write end closed, or the
  // pipe would not reach its end when the owner closes its copy.
  zwlr_data_control_offer_v1_receive(state_->selection, type.c_str(), pipe[1]);
  wl_display_flush(connection_->display());
  ::close(pipe[1]);
  return readFromOwner(*connection_, pipe[0], limit);
}

bool DataControl::set(const std::map<std::string, std::string>& contents) {
  if (!state_->device || connection_->broken()) return false;
  zwlr_data_control_source_v1* previous = std::exchange(state_->source, nullptr);
  state_->owned.clear();
  state_->serving.clear();
  state_->source = zwlr_data_control_manager_v1_create_data_source(state_->manager);
  zwlr_data_control_source_v1_add_listener(state_->source, &kSourceListener, state_.get());
  for (const auto& [type, data] : contents) {
    zwlr_data_control_source_v1_offer(state_->source, type.c_str());
    state_->serving[type] = std::make_shared<const std::string>(data);
  }
  state_->owned = contents;
  zwlr_data_control_device_v1_set_selection(state_->device, state_->source);
  // The earlier contents of ours go once the new ones are the selection.
  if (previous) zwlr_data_control_source_v1_destroy(previous);
  // The roundtrip lets a cancelled event arrive: sourceCancelled() then clears `source`, and the
  // result is false.
  if (wl_display_roundtrip(connection_->display()) < 0) return false;
  return state_->source != nullptr;
}

}  // namespace ombrel::wayland
