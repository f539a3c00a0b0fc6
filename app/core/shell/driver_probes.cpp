#include "app/core/shell/driver_probes.hpp"

#include <stdlib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace ombrel_desktop::driver_probes {

namespace {

// One setting in the environment: "NAME=VALUE", whose first value byte is
// `set` while it reads as set and `rest` otherwise. The text stays where it
// is for the process's life (putenv keeps the pointer), and only that byte
// changes, so a thread reading the environment meanwhile reads one value or
// the other, never a moved or freed entry.
struct Entry {
  std::string text;
  std::size_t at = 0;
  char set = 0;
  char rest = 0;
};

// GDK_GL, WEBKIT_DISABLE_DMABUF_RENDERER, WEBKIT_WEB_RENDER_DEVICE_FILE.
std::array<Entry, 3> entries;
std::size_t count = 0;

void add(const char* name, const std::string& value, char rest) {
  if (::getenv(name) || value.empty() || count == entries.size()) return;  // the user's own setting stays
  Entry& entry = entries[count++];
  entry.text = std::string(name) + "=" + value;
  entry.at = std::strlen(name) + 1;
  entry.set = value[0];
  entry.rest = rest;
  entry.text[entry.at] = rest;
  ::putenv(entry.text.data());
}

void show(bool set) {
  for (std::size_t i = 0; i < count; ++i)
    std::atomic_ref<char>(entries[i].text[entries[i].at]).store(set ? entries[i].set : entries[i].rest);
}

bool ours(const char* entry) {
  for (std::size_t i = 0; i < count; ++i)
    if (entry == entries[i].text.data()) return true;
  return false;
}

}  // namespace

std::string render_node(const std::string& folder) {
  std::optional<unsigned long> first;
  std::error_code ec;
  for (std::filesystem::directory_iterator item(folder, ec), end; !ec && item != end; item.increment(ec)) {
    std::string name = item->path().filename().string();
    if (name.rfind("renderD", 0) != 0) continue;
    unsigned long number = 0;
    auto [last, failed] = std::from_chars(name.data() + 7, name.data() + name.size(), number);
    if (failed != std::errc() || last != name.data() + name.size()) continue;
    if (!first || number < *first) first = number;
  }
  return folder + "/renderD" + std::to_string(first.value_or(128));
}

bool opens_on_wayland(const char* wayland_display, const char* gdk_backend) {
  if (!wayland_display || !*wayland_display) return false;
  // GDK_BACKEND lists the back-ends GTK may take, in order ("*" any).
  if (!gdk_backend || !*gdk_backend) return true;
  std::string first(gdk_backend);
  first = first.substr(0, first.find(','));
  return first == "wayland" || first == "*";
}

bool hand_render_node(const std::string& node, bool wayland) {
  // WebKit takes a node that does not exist as none on an X display; on a
  // Wayland display such a node leaves every web view after the first
  // without a size (their pages lay out in 0x0), so there WebKit probes
  // for the node itself unless one exists.
  std::error_code ec;
  return !wayland || std::filesystem::exists(node, ec);
}

void prepare() {
  // At rest an empty GDK_GL sets no flag and WebKit takes "0" as not
  // disabled and an empty render node as none given.
  add("GDK_GL", "disable", '\0');
  add("WEBKIT_DISABLE_DMABUF_RENDERER", "1", '0');
  const std::string node = render_node();
  if (hand_render_node(node, opens_on_wayland(::getenv("WAYLAND_DISPLAY"), ::getenv("GDK_BACKEND"))))
    add("WEBKIT_WEB_RENDER_DEVICE_FILE", node, '\0');
}

Skipping::Skipping() { show(true); }

Skipping::~Skipping() { show(false); }

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!ours(*entry)) out.push_back(*entry);
  out.push_back(nullptr);
  return out;
}

}  // namespace ombrel_desktop::driver_probes
