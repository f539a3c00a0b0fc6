#include "app/core/supervisor/autostart.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/paths.hpp"

namespace ombrel_desktop::autostart {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

bool flagSet(GKeyFile* file, const char* key, bool otherwise) {
  GError* error = nullptr;
  gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
  if (error) {
    g_error_free(error);
    return otherwise;
  }
  return value;
}

// The program an Exec line runs: its first word after "env" and the
// assignments and options that env takes.
std::optional<std::string> programOf(const std::string& exec) {
  gint count = 0;
  gchar** words = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &count, &words, nullptr)) return std::nullopt;
  std::vector<std::string> parts(words, words + count);
  g_strfreev(words);
  size_t at = 0;
  if (at < parts.size() && fs::path(parts[at]).filename() == "env") {
    ++at;
    while (at < parts.size() && (parts[at].starts_with("-") || parts[at].find('=') != std::string::npos)) ++at;
  }
  if (at >= parts.size()) return std::nullopt;
  return fs::path(parts[at]).filename().string();
}

bool startsProgram(const fs::path& path, const std::string& program) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  // A hidden entry is one the user deleted; GNOME's switch turns one off.
  if (flagSet(file.get(), "Hidden", false) || !flagSet(file.get(), "X-GNOME-Autostart-enabled", true)) return false;
  gchar* exec = g_key_file_get_string(file.get(), kGroup, "Exec", nullptr);
  if (!exec) return false;
  auto found = programOf(exec);
  g_free(exec);
  return found == program;
}

}  // namespace

fs::path folder() {
  auto config = ombrel::environment("XDG_CONFIG_HOME");
  fs::path base = config && fs::path(*config).is_absolute() ? fs::path(*config) : ombrel::homeDirectory() / ".config";
  return base / "autostart";
}

std::optional<fs::path> entry_for(const fs::path& folder, const std::string& program) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries)
    if (startsProgram(entry, program)) return entry;
  return std::nullopt;
}

}  // namespace ombrel_desktop::autostart
