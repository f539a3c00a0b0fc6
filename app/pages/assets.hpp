#pragma once
// The app's pages, compiled into the program compressed, looked up by path
// ("tool/index.html", "common/bridge.js"). Both the web views' URI scheme and
// the loopback HTTP back-end serve them through here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_desktop::pages {

struct Asset {
  std::string_view path;  // relative to app/pages, with '/' separators
  std::string_view gzip;  // the file, gzip-compressed
  std::size_t size;       // its size once uncompressed
};

// A page file ready to be served.
struct Served {
  std::string path;  // the asset path it resolved to
  std::string type;  // its MIME type
  std::string body;  // uncompressed
};

// The asset at exactly `path`, or none.
const Asset* find(std::string_view path);
std::vector<std::string_view> paths();

// The MIME type for a file name, by its extension.
std::string mimeType(std::string_view path);

// The asset a request path names, or none. Query and fragment are ignored;
// "" and "index.html" are the main window's page, "classic.html" the tool
// page, and a folder stands for its "index.html". Paths that climb out of the
// pages ("..") or hold a NUL never resolve.
std::optional<std::string> resolve(std::string_view requestPath);

// resolve() and the file's contents.
std::optional<Served> serve(std::string_view requestPath);

// The content policy of every page, sent with each page document.
// `ipcSources` are the origins the page may call for commands and events
// (the HTTP back-end's own origin, or the web views' scheme).
std::string contentPolicy(std::string_view ipcSources);

namespace detail {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace detail

}  // namespace ombrel_desktop::pages
