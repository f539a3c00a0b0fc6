#include "app/pages/assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>

namespace ombrel_desktop::pages {

namespace {

// Where the tool page's images may also come from: the local development
// server of the catalog's media.
constexpr std::string_view kDevelopmentImages = "http://localhost:7271";

constexpr std::string_view kMainPage = "index.html";
constexpr std::string_view kToolPage = "tool/index.html";
// Until the settings window's page exists the main window shows the tool page.
constexpr std::string_view kSettingsPage = "settings/index.html";

std::optional<std::string> inflate(std::string_view packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = ::inflate(&stream, Z_FINISH);
  bool whole = rc == Z_STREAM_END && stream.total_out == size;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

const Asset* find(std::string_view path) {
  for (std::size_t i = 0; i < detail::kAssetCount; ++i)
    if (detail::kAssets[i].path == path && !path.empty()) return &detail::kAssets[i];
  return nullptr;
}

std::vector<std::string_view> paths() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < detail::kAssetCount; ++i)
    if (!detail::kAssets[i].path.empty()) out.push_back(detail::kAssets[i].path);
  return out;
}

std::string mimeType(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
      {"woff2", "font/woff2"}, {"txt", "text/plain; charset=utf-8"}};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  auto found = types.find(path.substr(dot + 1));
  return std::string(found == types.end() ? "application/octet-stream" : found->second);
}

std::optional<std::string> resolve(std::string_view requestPath) {
  requestPath = requestPath.substr(0, std::min(requestPath.find('?'), requestPath.find('#')));
  std::string path = percentDecoded(requestPath);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Every segment must be a plain name: no "..", ".", or empty segments in the middle.
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    std::string_view segment = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == ".." || segment == "." || (segment.empty() && end != std::string::npos)) return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (path.empty() || path == kMainPage) path = find(kSettingsPage) ? std::string(kSettingsPage) : std::string(kToolPage);
  else if (path == "classic.html") path = kToolPage;
  else if (path.back() == '/') path += "index.html";
  else if (!find(path) && find(path + "/index.html")) path += "/index.html";
  if (!find(path)) return std::nullopt;
  return path;
}

std::optional<Served> serve(std::string_view requestPath) {
  auto path = resolve(requestPath);
  if (!path) return std::nullopt;
  const Asset* asset = find(*path);
  auto body = inflate(asset->gzip, asset->size);
  if (!body) return std::nullopt;
  return Served{*path, mimeType(*path), std::move(*body)};
}

std::string contentPolicy(std::string_view ipcSources) {
  std::string ipc(ipcSources);
  return "default-src 'self' " + ipc + "; script-src 'self'; style-src 'self'; connect-src 'self' " + ipc +
         "; img-src 'self' blob: data: " + std::string(kDevelopmentImages) + "; media-src 'self' blob:; object-src 'none'; base-uri 'self'";
}

}  // namespace ombrel_desktop::pages
