#include "service/assistant/text_util.hpp"

#include <utf8proc.h>
#include <uuid/uuid.h>

#include <algorithm>

namespace ombrel::service::text {

std::vector<char32_t> decode(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      bytes += 1;
      left -= 1;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    bytes += n;
    left -= n;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  utf8proc_uint8_t buffer[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string encode(const std::vector<char32_t>& codePoints) {
  std::string out;
  for (char32_t c : codePoints) append(out, c);
  return out;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
  if (c == 0x09) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool isWhiteSpaceOrNewline(char32_t c) { return isBlank(c) || isLineBreak(c); }

bool isControl(char32_t c) {
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF;
}

namespace {
template <class Pred>
std::string trim(std::string_view text, Pred pred) {
  auto cps = decode(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && pred(cps[begin])) ++begin;
  while (end > begin && pred(cps[end - 1])) --end;
  return encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                                      cps.begin() + static_cast<std::ptrdiff_t>(end)));
}
}  // namespace

std::string trimWhiteSpaceAndNewlines(std::string_view text) { return trim(text, isWhiteSpaceOrNewline); }
std::string trimBlanks(std::string_view text) { return trim(text, isBlank); }

std::string lowercase(std::string_view text) {
  std::string out;
  for (char32_t c : decode(text)) append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  return out;
}

std::vector<std::string> graphemes(std::string_view utf8) {
  std::vector<std::string> out;
  auto cps = decode(utf8);
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    bool brk = i == 0 || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[i - 1]),
                                                          static_cast<utf8proc_int32_t>(cps[i]), &state);
    if (brk) out.emplace_back();
    append(out.back(), cps[i]);
  }
  return out;
}

std::string uuid(bool dashes) {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_lower(value, text);
  std::string out(text);
  if (!dashes) out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
  return out;
}

}  // namespace ombrel::service::text
