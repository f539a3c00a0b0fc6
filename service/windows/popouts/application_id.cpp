#include "service/windows/popouts/application_id.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::popouts {

namespace fs = std::filesystem;

namespace {

struct DesktopEntry {
  std::string id;  // the file's name without ".desktop" (folders below joined with "-")
  std::string startupWMClass;
};

// The folders desktop entries are looked up in, most important first.
std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home == '/')
    out.push_back(fs::path(home) / "applications");
  else if (const char* h = std::getenv("HOME"); h && *h)
    out.push_back(fs::path(h) / ".local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  return out;
}

// Every desktop entry that is shown as an application; an id found in an
// earlier folder hides the later ones.
std::vector<DesktopEntry> desktopEntries() {
  std::vector<DesktopEntry> out;
  std::set<std::string> seen;
  for (const auto& folder : applicationFolders()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 2) it.disable_recursion_pending();
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id = fs::relative(path, folder, ec).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (id.empty() || !seen.insert(id).second) continue;
      GKeyFile* file = g_key_file_new();
      if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        const char* group = G_KEY_FILE_DESKTOP_GROUP;
        gchar* type = g_key_file_get_string(file, group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr);
        bool application = type && std::string(type) == G_KEY_FILE_DESKTOP_TYPE_APPLICATION &&
                           !g_key_file_get_boolean(file, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
        g_free(type);
        DesktopEntry entry{id, {}};
        if (gchar* wmClass = g_key_file_get_string(file, group, G_KEY_FILE_DESKTOP_KEY_STARTUP_WM_CLASS, nullptr)) {
          entry.startupWMClass = wmClass;
          g_free(wmClass);
        }
        if (application) out.push_back(std::move(entry));
      }
      g_key_file_free(file);
    }
  }
  return out;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// The desktop entry of a process known by its windows: the application id
// GTK gives them (_GTK_APPLICATION_ID), else their WM_CLASS as an entry's
// StartupWMClass or as an entry's own name.
std::optional<std::string> desktopEntryOfWindows(int32_t pid) {
  std::vector<std::string> applicationIds, classes;
  try {
    x11::Connection x;
    for (const auto& w : x11::topWindows(x)) {
      if (w.pid != pid) continue;
      auto gtk = x.bytes(w.id, x.atom("_GTK_APPLICATION_ID"), x.atom("UTF8_STRING"));
      if (gtk && !gtk->empty()) applicationIds.push_back(*gtk);
      // "instance\0class\0": the class names the application, the instance may too.
      if (auto wmClass = x.bytes(w.id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        std::string instance = wmClass->substr(0, wmClass->find('\0'));
        std::string rest = instance.size() < wmClass->size() ? wmClass->substr(instance.size() + 1) : "";
        std::string name = rest.substr(0, rest.find('\0'));
        for (const auto& c : {name, instance})
          if (!c.empty()) classes.push_back(c);
      }
    }
  } catch (const x11::Error&) {
    return std::nullopt;
  }
  if (applicationIds.empty() && classes.empty()) return std::nullopt;
  auto entries = desktopEntries();
  for (const auto& id : applicationIds)
    for (const auto& e : entries)
      if (e.id == id) return e.id;
  for (const auto& c : classes)
    for (const auto& e : entries)
      if (e.startupWMClass == c) return e.id;
  for (const auto& c : classes)
    for (const auto& e : entries)
      if (sameIgnoringCase(e.id, c)) return e.id;
  return std::nullopt;
}

// Debian's browsers name their desktop entries and programs without a
// reverse-domain id, and no extension can declare such a name: they go by
// the ids of their upstream and Flatpak builds.
std::string reverseDomainId(std::string id) {
  static const std::map<std::string, std::string> browsers = {
      {"chromium", "org.chromium.Chromium"},
      {"firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
  };
  auto it = browsers.find(id);
  return it == browsers.end() ? id : it->second;
}

std::optional<std::string> ownId(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream environ(proc / "environ", std::ios::binary);
  if (!environ) return std::nullopt;
  std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  std::optional<std::string> desktop, flatpak;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string_view entry(all.data() + start, end - start);
    if (entry.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) {
      fs::path file(std::string(entry.substr(26)));
      std::string name = file.filename().string();
      if (name.ends_with(".desktop")) name.resize(name.size() - 8);
      if (!name.empty()) desktop = name;
    } else if (entry.starts_with("FLATPAK_ID=") && entry.size() > 11) {
      flatpak = std::string(entry.substr(11));
    }
    start = end + 1;
  }
  if (desktop) return desktop;
  if (flatpak) return flatpak;
  // Some programs blank their environment (Chromium and the browsers built
  // on it do): their windows say which desktop entry they belong to.
  if (all.find('=') == std::string::npos)
    if (auto entry = desktopEntryOfWindows(pid)) return entry;
  std::error_code ec;
  auto exe = fs::read_symlink(proc / "exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  return exe.filename().string();
}

}  // namespace

std::optional<std::string> applicationId(int32_t pid) {
  auto id = ownId(pid);
  if (id) id = reverseDomainId(std::move(*id));
  return id;
}

}  // namespace ombrel::popouts
