#pragma once
// The one scorer of every road the benchmark compares: a text and its
// reference are both normalised, and the errors are the word edits between
// them.
#include <cstddef>
#include <string>
#include <vector>

namespace ombrel::bench {

// How texts are normalised before they are compared, for the output.
extern const char* const kNormalisation;

// The words of `text`, normalised: lower case; "<s>", "</s>" and bracketed
// fillers such as "[noise]" dropped; any character but a letter, a digit or
// an apostrophe separates words.
std::vector<std::string> normalisedWords(const std::string& text);

// Substitutions, deletions and insertions that turn `heard` into `said`.
size_t wordErrors(const std::vector<std::string>& said, const std::vector<std::string>& heard);

// Word accuracy over several recordings: 100 × (words − errors) / words.
struct WordTally {
  size_t words = 0, errors = 0;
  void add(const std::string& reference, const std::string& heard);
  double accuracy() const;
};

}  // namespace ombrel::bench
