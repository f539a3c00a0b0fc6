/*
 * Converts between UTF-8 bytes and 32-bit code points, one by one in each direction. Decoding
 * never fails: a byte that can't be read becomes U+FFFD, so text with such bytes doesn't come back
 * unchanged from a round trip.
 */
#include "app/packs/unicode.hpp"

namespace ombrel_desktop::packs {

std::u32string scalars(const std::string& text) {
  std::u32string out;
  size_t at = 0;
  while (at < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // The lead byte's top bits give the length; 0 marks a stray continuation byte or a value that
    // can't start a sequence.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
      out.push_back(0xFFFD);
      ++at;
      continue;
    }
    // Keeps the lead byte's payload bits. For E2 82 AC the mask is 0x0F, giving 2, then 0x82, then
    // 0x20AC.
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    bool valid = true;
    for (int i = 1; i < length; ++i) {
      unsigned char d = static_cast<unsigned char>(text[at + i]);
      if ((d & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (d & 0x3F);
    }
    if (!valid) {
      out.push_back(0xFFFD);
      // Moves on by one byte only, so a good character right after a broken sequence is still
      // read.
      ++at;
      continue;
    }
    out.push_back(value);
    at += length;
  }
  return out;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // U+1F600, for example, becomes F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace ombrel_desktop::packs
