#include "service/windows/popouts/browser_tab_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace ombrel::popouts {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> BrowserTabURL::parse(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // An authority must follow the scheme ("https:///x" has an empty host; the
  // parser below would take "x" for it).
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  auto authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (authority.empty()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  std::string s = lower(*scheme);
  if (s != "https" && s != "http") return std::nullopt;
  auto host = part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  std::string out = s + "://" + lower(*host);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    bool standard = (s == "https" && *port == "443") || (s == "http" && *port == "80");
    if (!standard) out += ":" + *port;
  }
  std::string path = part(url.get(), CURLUPART_PATH).value_or("");
  out += path.empty() ? "/" : path;
  if (auto query = part(url.get(), CURLUPART_QUERY)) out += "?" + *query;
  if (auto fragment = part(url.get(), CURLUPART_FRAGMENT)) out += "#" + *fragment;
  return out;
}

}  // namespace ombrel::popouts
