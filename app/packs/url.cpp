/*
 * Takes apart and builds the addresses that packs use. Absolute URLs are first cleaned the way a
 * browser does it and then parsed by libcurl, while install links, queries and file URLs are split
 * by hand. The hand-written splitters cut at separators first and percent-decode the pieces last,
 * so an encoded separator stays part of its piece.
 */
#include "app/packs/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace ombrel_desktop::packs {

namespace {

// Owns one libcurl URL handle. curl_url() returns null when out of memory, so parse_url() checks
// the handle before use.
struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  // Copies the part and frees libcurl's buffer; a part the URL lacks gives nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// As browsers read an address: white space at the ends and tabs and line
// breaks inside are dropped, and spaces, quotes, angle brackets and bytes
// beyond ASCII are percent-encoded.
namespace {
std::string browser_form(const std::string& input) {
  static const char* hex = "0123456789ABCDEF";
  size_t first = 0, last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    // Must come before the next test, which would encode these characters instead of dropping
    // them.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& input) {
  std::string text = browser_form(input);
  // Only absolute URLs with an authority: "scheme://".
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  // Also turns away text whose first colon comes later, such as "example.com/a:b", because "/"
  // can't be in a scheme.
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return std::nullopt;
  UrlHandle url;
  if (!url.handle) return std::nullopt;
  // The flag lets libcurl accept schemes it has no support for, so which schemes are allowed is
  // left to the caller.
  if (curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  ParsedUrl out;
  out.scheme = url.get(CURLUPART_SCHEME).value_or("");
  out.has_user = url.get(CURLUPART_USER).has_value();
  out.has_password = url.get(CURLUPART_PASSWORD).has_value();
  out.host = url.get(CURLUPART_HOST).value_or("");
  out.port = url.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  out.path = url.get(CURLUPART_PATH).value_or("/");
  out.normalized = url.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(text);
  return out;
}

SchemeLink split_scheme_link(const std::string& text) {
  SchemeLink out;
  auto colon = text.find(':');
  if (colon == std::string::npos) return out;
  out.scheme = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  // The fragment goes first, so that a "?" inside it can't start a query.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto question = rest.find('?'); question != std::string::npos) {
    out.query = rest.substr(question + 1);
    rest.resize(question);
  }
  std::string host, path = rest;
  if (rest.rfind("//", 0) == 0) {
    auto end = rest.find('/', 2);
    host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    path = end == std::string::npos ? std::string() : rest.substr(end);
  }
  if (!host.empty()) {
    out.target = percent_decode(host);
  } else {
    auto first = path.find_first_not_of('/');
    auto last = path.find_last_not_of('/');
    // A path that is empty or all slashes leaves an empty target.
    out.target = first == std::string::npos ? std::string() : percent_decode(path.substr(first, last - first + 1));
  }
  return out;
}

// Goes over the text once and doesn't decode its own output: "%2541" becomes "%41", not "A". A "%"
// without two hex digits after it, as in "100%", is copied.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "a=1&&b=x+y&c" gives a with "1", b with "x y" and c with an empty value. Order and repeated keys
// are kept.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  // `at` may equal the size, for an empty query or after a final "&"; the piece is then empty and
  // is skipped, and the next start ends the loop.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    // Done before percent-decoding, so that an encoded plus, "%2B", stays a plus.
    for (char& c : piece)
      if (c == '+') c = ' ';
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    auto eq = piece.find('=');
    std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    out.emplace_back(percent_decode(key), percent_decode(value));
  }
  return out;
}

std::string form_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 within 0 to 15 for bytes beyond ASCII; a negative
  // value would index outside `hex`.
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> file_url(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> file_path_of(const std::string& url) {
  const std::string prefix = "file://";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path = rest.substr(slash);
  // Cut before decoding, so a "%23" in a file name isn't taken for the start of a fragment.
  if (auto end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
  return percent_decode(path);
}

}  // namespace ombrel_desktop::packs
