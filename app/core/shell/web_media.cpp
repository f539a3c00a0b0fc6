#include "app/core/shell/web_media.hpp"

#include <gst/gst.h>
#include <stdlib.h>

#include "common/paths.hpp"

namespace ombrel_desktop::web_media {

std::filesystem::path plugin_folder() {
  return ombrel::executableDirectory().parent_path() / "lib" / "ombrel" / "gstreamer-1.0";
}

std::string plugin_path(const std::string& current, const std::filesystem::path& folder, unsigned major,
                        unsigned minor) {
  if (major > 1 || (major == 1 && minor >= 24)) return current;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return current;
  if (current.empty()) return folder.string();
  return folder.string() + ":" + current;
}

void prepare() {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  const char* current = ::getenv("GST_PLUGIN_PATH");
  std::string given = current ? current : "";
  std::string path = plugin_path(given, plugin_folder(), major, minor);
  if (path != given) ::setenv("GST_PLUGIN_PATH", path.c_str(), 1);
}

}  // namespace ombrel_desktop::web_media
