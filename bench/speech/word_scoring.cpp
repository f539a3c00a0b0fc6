/*
 * Scores a heard text by cutting it and its reference into normalised words and counting the
 * fewest word edits between them. WordTally sums words and errors over recordings before it
 * divides, so a long recording weighs more than a short one.
 */
#include "word_scoring.hpp"

#include <algorithm>
#include <cctype>

namespace ombrel::bench {

const char* const kNormalisation =
    "lower case; \"<s>\", \"</s>\" and bracketed fillers dropped; any character but a letter, a digit or an "
    "apostrophe separates words (\"Mr.\" is \"mr\", not \"mister\"); errors are the substitutions, deletions and "
    "insertions that turn the text heard into the reference; word accuracy = 100 x (words - errors) / words";

std::vector<std::string> normalisedWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inFiller = false;
  auto flush = [&] {
    if (!word.empty() && word != "<s>" && word != "</s>") words.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (inFiller) {
      // A bracket that is never closed drops the rest of the text.
      inFiller = c != ']';
      continue;
    }
    if (c == '[') {
      flush();
      inFiller = true;
    } else if (text.compare(i, 3, "<s>") == 0 || text.compare(i, 4, "</s>") == 0) {
      flush();
      // The loop's own increment steps over the tag's last character.
      i += text[i + 1] == '/' ? 3 : 2;
    } else if (std::isalnum(c) || c == '\'') {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

size_t wordErrors(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
  // Two rows suffice: row[j] holds the edits between the first i - 1 words said and the first j
  // heard. "go forward ten meters" heard as "go forward ten years now" costs a substitution and an
  // insertion, 2.
  std::vector<size_t> row(heard.size() + 1), next(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= said.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (said[i - 1] == heard[j - 1] ? 0 : 1)});
    row.swap(next);
  }
  return row[heard.size()];
}

void WordTally::add(const std::string& reference, const std::string& heard) {
  auto said = normalisedWords(reference);
  words += said.size();
  errors += wordErrors(said, normalisedWords(heard));
}

double WordTally::accuracy() const {
  if (words == 0) return 0;
  // Extra words can push this below zero: 4 words with 6 errors give -50. Converting before
  // subtracting keeps the unsigned counts from wrapping.
  return 100.0 * (static_cast<double>(words) - static_cast<double>(errors)) / static_cast<double>(words);
}

}  // namespace ombrel::bench
