/*
 * Validates and repairs UTF-8, tests for blank text and compares paths. One decoder judges the
 * bytes at a given index, and both the strict check and the lossy copy step through their input by
 * the length it returns, so they agree on what is valid.
 */
#include "app/extensions/text.hpp"

#include <cstdint>

namespace ombrel_desktop::extensions {

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
size_t sequence(std::string_view bytes, size_t i) {
  auto c = static_cast<unsigned char>(bytes[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > bytes.size()) return 0;
  if (len == 1) return 1;
  uint32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The shortest form is required, and surrogates are refused: C0 80 decodes to 0, below the 0x80
  // minimum for two bytes, so it is invalid.
  bool ok = cp >= (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u) && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  return ok ? len : 0;
}

}  // namespace

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t len = sequence(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t len = sequence(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off E2 82 at the end becomes two replacement
      // characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Equal paths count as inside. Nothing is resolved here, so links and ".." must be gone
// beforehand.
bool inside(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  return true;
}

}  // namespace ombrel_desktop::extensions
