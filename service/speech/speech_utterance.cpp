/*
 * Checks and describes audio formats and joins pieces of transcript text. Trimming walks inwards
 * from both ends by whole UTF-8 characters, and joining builds on it.
 */
#include "speech_utterance.hpp"

#include <cstdio>

namespace ombrel::speech {

bool acceptableFormat(double sampleRate, int channels) {
  // Both rate limits are included, and a NaN rate fails the comparisons.
  return sampleRate >= 8000 && sampleRate <= 48000 && (channels == 1 || channels == 2);
}

std::string describeFormat(double sampleRate, int channels) { return describeFormat(sampleRate, std::to_string(channels)); }

std::string describeFormat(double sampleRate, const std::string& channels) {
  char rate[64];
  // A whole rate keeps one decimal (16000.0); a fractional one shows what it needs.
  std::snprintf(rate, sizeof rate, "%.1f", sampleRate);
  double back = 0;
  std::sscanf(rate, "%lf", &back);
  // Reading the text back shows whether one decimal lost anything: 16000 survives as "16000.0",
  // while 11025.25 does not and is printed again with 17 digits, enough to identify any double.
  if (back != sampleRate) std::snprintf(rate, sizeof rate, "%.17g", sampleRate);
  return std::string(rate) + " Hz, " + channels + " channels";
}

void requireAcceptableFormat(double sampleRate, int channels) {
  if (!acceptableFormat(sampleRate, channels)) throw SpeechError::unsupportedAudio(describeFormat(sampleRate, channels));
}

namespace {

// The UTF-8 length of a whitespace or line-separator character at `at`, or 0.
size_t spaceAt(const std::string& text, size_t at, bool backwards) {
  static const char* const wide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                     "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                     "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  auto ascii = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (!backwards) {
    if (at < text.size() && ascii(static_cast<unsigned char>(text[at]))) return 1;
    for (const char* w : wide) {
      std::string_view s(w);
      if (text.compare(at, s.size(), s) == 0) return s.size();
    }
    return 0;
  }
  // Going backwards, `at` is the position just past the character to test.
  if (at == 0) return 0;
  if (ascii(static_cast<unsigned char>(text[at - 1]))) return 1;
  for (const char* w : wide) {
    std::string_view s(w);
    // The size check comes first because `at - s.size()` would wrap around near the start of the
    // text.
    if (at >= s.size() && text.compare(at - s.size(), s.size(), s) == 0) return s.size();
  }
  return 0;
}

}  // namespace

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t n = spaceAt(text, begin, false);
    if (n == 0) break;
    begin += n;
  }
  // Stopping at `begin` keeps the two scans from crossing; an all-blank text ends up empty.
  while (end > begin) {
    size_t n = spaceAt(text, end, true);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string join(const std::string& first, const std::string& second) {
  std::string tail = trimmed(second);
  // Returns the first text untrimmed, so a blank segment changes nothing; otherwise "  hello " and
  // " world " give "hello world".
  if (tail.empty()) return first;
  std::string head = trimmed(first);
  if (head.empty()) return tail;
  return head + " " + tail;
}

}  // namespace ombrel::speech
