#pragma once
// How many times a text holds a part (a log line, a command): overlapping
// ones counted too.
#include <cstddef>
#include <string_view>

namespace ombrel::testing {

inline size_t occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace ombrel::testing
