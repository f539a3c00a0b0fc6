#include "platform/wayland/wayland_connection.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/log.hpp"

#include "platform/wayland/xdg-output-unstable-v1-client-protocol.h"

namespace ombrel::wayland {

namespace {

// Says each thing once a process (connections come and go on many threads).
void tellOnce(const std::string& text) {
  static std::mutex lock;
  static std::set<std::string> told;
  std::lock_guard guard(lock);
  if (told.insert(text).second) log(text);
}

// "wayland-2" before "wayland-10"; names without a number after the rest.
bool socketOrder(const std::string& a, const std::string& b) {
  auto number = [](const std::string& name) -> long {
    const std::string digits = name.substr(std::strlen("wayland-"));
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return -1;
    return std::stol(digits);
  };
  long x = number(a), y = number(b);
  if ((x < 0) != (y < 0)) return y < 0;
  if (x != y) return x < y;
  return a < b;
}

}  // namespace

bool Connection::environmentNamesCompositor() {
  const char* named = std::getenv("WAYLAND_DISPLAY");
  return named && *named;
}

std::vector<std::string> Connection::compositorSockets(const std::string& folder) {
  std::vector<std::string> names;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("wayland-") || name.ends_with(".lock")) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), socketOrder);
  return names;
}

wl_display* Connection::connectInRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) throw Error("no Wayland compositor answers: neither WAYLAND_DISPLAY nor XDG_RUNTIME_DIR is set");
  for (const auto& name : compositorSockets(runtime)) {
    if (wl_display* display = wl_display_connect(name.c_str())) {
      tellOnce("wayland: WAYLAND_DISPLAY is not set: the compositor's socket " + name + " in " + runtime +
               " is used");
      return display;
    }
  }
  std::string why = std::string("no Wayland compositor answers: WAYLAND_DISPLAY is not set, and ") + runtime +
                    " holds no compositor socket that answers";
  tellOnce("wayland: " + why + " (start the service after the compositor, or give it WAYLAND_DISPLAY)");
  throw Error(why);
}

struct Connection::Output {
  uint32_t name = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  // From wl_output: position, current mode (device pixels), scale, transform.
  int x = 0, y = 0, modeWidth = 0, modeHeight = 0, scale = 1, transform = 0;
  // From xdg-output, when offered: the logical geometry.
  bool logical = false;
  Box box;

  Box layoutBox() const {
    if (logical && !box.empty()) return box;
    int w = modeWidth / std::max(scale, 1), h = modeHeight / std::max(scale, 1);
    if (transform % 2) std::swap(w, h);  // turned by 90 or 270 degrees
    return {x, y, w, h};
  }
  ~Output() {
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output) wl_output_destroy(output);
  }
};

namespace {

void outputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                    int32_t transform) {
  auto* o = static_cast<Connection::Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  auto* o = static_cast<Connection::Output*>(data);
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  o->modeWidth = width;
  o->modeHeight = height;
}
void outputDone(void*, wl_output*) {}
void outputScale(void* data, wl_output*, int32_t factor) { static_cast<Connection::Output*>(data)->scale = factor; }
// Bound at version 2: the name and description events never come.
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone, outputScale, nullptr, nullptr};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Connection::Output*>(data);
  o->logical = true;
  o->box.x = x;
  o->box.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* o = static_cast<Connection::Output*>(data);
  o->logical = true;
  o->box.width = width;
  o->box.height = height;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void*, zxdg_output_v1*, const char*) {}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
      Connection::global(data, r, name, interface, version);
    },
    [](void* data, wl_registry* r, uint32_t name) { Connection::globalRemove(data, r, name); }};

}  // namespace

void Connection::global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  self->globals_.push_back({name, interface, version});
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto output = std::make_unique<Output>();
    output->name = name;
    output->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
    wl_output_add_listener(output->output, &kOutputListener, output.get());
    if (self->outputManager_) {
      output->xdg = zxdg_output_manager_v1_get_xdg_output(static_cast<zxdg_output_manager_v1*>(self->outputManager_),
                                                          output->output);
      zxdg_output_v1_add_listener(output->xdg, &kXdgOutputListener, output.get());
    }
    self->outputs_.push_back(std::move(output));
  }
}

void Connection::globalRemove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  std::erase_if(self->globals_, [&](const Global& g) { return g.name == name; });
  std::erase_if(self->outputs_, [&](const std::unique_ptr<Output>& o) { return o->name == name; });
}

Connection::Connection(const std::string& name) {
  if (!name.empty() || environmentNamesCompositor()) {
    display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
    if (!display_) throw Error("no Wayland compositor answers" + (name.empty() ? std::string() : " at " + name));
  } else {
    display_ = connectInRuntimeFolder();
  }
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  roundtrip();
  // xdg-output gives each output's logical place; outputs bound before the
  // manager was known get theirs now.
  if (has(zxdg_output_manager_v1_interface.name)) {
    outputManager_ = bind(&zxdg_output_manager_v1_interface, 2);
    for (auto& o : outputs_) {
      if (o->xdg) continue;
      o->xdg = zxdg_output_manager_v1_get_xdg_output(static_cast<zxdg_output_manager_v1*>(outputManager_), o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
  }
  roundtrip();
}

Connection::~Connection() {
  outputs_.clear();
  if (outputManager_) zxdg_output_manager_v1_destroy(static_cast<zxdg_output_manager_v1*>(outputManager_));
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

bool Connection::has(const std::string& interface) const {
  return std::any_of(globals_.begin(), globals_.end(), [&](const Global& g) { return g.interface == interface; });
}

void* Connection::bind(const wl_interface* interface, uint32_t version) {
  for (const auto& g : globals_)
    if (g.interface == interface->name)
      return wl_registry_bind(registry_, g.name, interface, std::min(version, g.version));
  return nullptr;
}

Box Connection::layout() const {
  Box all;
  bool first = true;
  for (const auto& o : outputs_) {
    Box b = o->layoutBox();
    if (b.empty()) continue;
    if (first) {
      all = b;
      first = false;
      continue;
    }
    int right = std::max(all.x + all.width, b.x + b.width), bottom = std::max(all.y + all.height, b.y + b.height);
    all.x = std::min(all.x, b.x);
    all.y = std::min(all.y, b.y);
    all.width = right - all.x;
    all.height = bottom - all.y;
  }
  return all;
}

std::vector<Connection::OutputInfo> Connection::outputs() const {
  std::vector<OutputInfo> out;
  for (const auto& o : outputs_) {
    OutputInfo info{o->output, o->layoutBox(), o->modeWidth, o->modeHeight};
    if (o->transform % 2) std::swap(info.pixelWidth, info.pixelHeight);
    out.push_back(info);
  }
  return out;
}

void Connection::roundtrip() {
  if (wl_display_roundtrip(display_) < 0)
    throw Error(std::string("the Wayland connection failed: ") + std::strerror(wl_display_get_error(display_)));
}

void Connection::pump() {
  if (broken()) return;
  wl_display_flush(display_);
  while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
  pollfd p{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN))
    wl_display_read_events(display_);
  else
    wl_display_cancel_read(display_);
  wl_display_dispatch_pending(display_);
  wl_display_flush(display_);
}

int Connection::fd() const { return wl_display_get_fd(display_); }

bool Connection::broken() const { return wl_display_get_error(display_) != 0; }

}  // namespace ombrel::wayland
