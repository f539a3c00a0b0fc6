#include "service/display/cursor_ownership.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <map>
#include <memory>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/portal/session_type.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::display {

DisplayCursorOwnership::DisplayCursorOwnership(std::function<void()> onChange) : onChange_(std::move(onChange)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DisplayCursorOwnership::~DisplayCursorOwnership() {
  quit_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

std::optional<std::string> DisplayCursorOwnership::owner() {
  std::lock_guard guard(lock_);
  return owner_;
}

bool DisplayCursorOwnership::take() {
  {
    std::lock_guard guard(lock_);
    if (!owner_) return false;
    owner_.reset();
  }
  if (onChange_) onChange_();
  return true;
}

void DisplayCursorOwnership::deviceActivity(const std::string& name, bool synthesized, bool activity, bool external) {
  if (synthesized || !activity) return;
  {
    std::lock_guard guard(lock_);
    if (external) {
      std::string shown = name.empty() ? "External mouse" : name;
      if (owner_ == shown) return;
      owner_ = shown;
    } else {
      if (owner_) return;
      owner_ = kLocalPointer;
    }
  }
  if (onChange_) onChange_();
}

bool DisplayCursorOwnership::startMonitoring(const std::string& display) {
  // A Wayland compositor shows no program the other input devices. XWayland's
  // X server sees the pointer only over X programs' windows, and there our own
  // virtual pointer's motion comes as that of a real device: watching it would
  // take the pointer from the headset by the headset's own moves.
  if (display.empty() && platform::sessionType() == platform::SessionType::wayland) {
    log("display: a Wayland desktop shows no program its pointer's activity, so the headset keeps the pointer");
    return false;
  }
  try {
    x11::Connection probe(display);
    if (!probe.hasExtension(&xcb_input_id)) return false;
  } catch (const x11::Error&) {
    return false;
  }
  thread_ = std::thread([this, display] { watch(display); });
  return true;
}

namespace {

// Names of slave pointer devices by id, and which are XTest's.
struct Device {
  std::string name;
  bool synthesized = false;
};

std::map<uint16_t, Device> devices(x11::Connection& x) {
  std::map<uint16_t, Device> out;
  auto* c = x.get();
  auto reply = x11::own(xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  if (!reply) return out;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    out[it.data->deviceid] = {name, name.find("XTEST") != std::string::npos};
  }
  return out;
}

}  // namespace

void DisplayCursorOwnership::watch(std::string display) {
  setThreadName("ombrel.display.cursor");
  std::unique_ptr<x11::Connection> x;
  try {
    x = std::make_unique<x11::Connection>(display);
  } catch (const x11::Error&) {
    return;
  }
  auto* c = x->get();
  x11::own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
             XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  xcb_input_xi_select_events(c, x->root(), 1, &mask.head);
  x->flush();
  auto known = devices(*x);
  const uint8_t opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
  while (!quit_ && !x->broken()) {
    while (auto* raw = xcb_poll_for_event(c)) {
      x11::Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7F) != XCB_GE_GENERIC) continue;
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event.get());
      if (ge->extension != opcode) continue;
      if (ge->event_type == XCB_INPUT_HIERARCHY) {
        known = devices(*x);
        continue;
      }
      if (ge->event_type != XCB_INPUT_RAW_MOTION && ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS) continue;
      auto* rawEvent = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event.get());
      auto device = known.find(rawEvent->sourceid);
      if (device == known.end()) known = devices(*x), device = known.find(rawEvent->sourceid);
      if (device == known.end()) continue;
      // Motion counts when any axis moved; a press counts for every button,
      // the wheel's buttons included.
      bool activity = ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || rawEvent->valuators_len > 0;
      std::string lower = device->second.name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      bool builtIn = lower.find("touchpad") != std::string::npos || lower.find("trackpad") != std::string::npos ||
                     lower.find("trackpoint") != std::string::npos;
      deviceActivity(device->second.name, device->second.synthesized, activity, !builtIn);
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {x->fd(), POLLIN, 0}};
    ::poll(fds, 2, 1000);
  }
}

}  // namespace ombrel::display
