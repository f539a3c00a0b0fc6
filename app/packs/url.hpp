#pragma once
// The pieces of URLs that packs need: install links of the app's own scheme,
// https pack addresses, file URLs and form-encoded query pairs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel_desktop::packs {

// An absolute URL as the URL parser reads it.
struct ParsedUrl {
  std::string normalized;  // without the scheme's default port
  std::string scheme;
  bool has_user = false;      // a user name (even an empty one with a password)
  bool has_password = false;
  std::string host;
  std::optional<std::string> port;  // only a port other than the scheme's default
  std::string path;                 // still percent-encoded
};
std::optional<ParsedUrl> parse_url(const std::string& text);

// An install link: its scheme, its target (the host, else the path without
// slashes at either end) and its query text.
struct SchemeLink {
  std::string scheme;
  std::string target;
  std::string query;
};
SchemeLink split_scheme_link(const std::string& text);

// Form-decoded pairs of a query ("+" is a space, "%XX" a byte).
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& query);
// Form-encodes one key or value.
std::string form_encode(const std::string& text);
// "%XX" with two hexadecimal digits becomes that byte; anything else stays.
std::string percent_decode(const std::string& text);

// The file URL of an absolute path (percent-encoded); nullopt for a relative path.
std::optional<std::string> file_url(const std::string& path);
// The local path of a file URL with no host or "localhost".
std::optional<std::string> file_path_of(const std::string& url);

}  // namespace ombrel_desktop::packs
