#pragma once
// ASAN_OPTIONS for a child process: this process's own, with one more option
// (of AddressSanitizer in the debug build; other builds ignore the variable).
#include <cstdlib>
#include <string>

namespace ombrel::testing {

inline std::string asanOptionsWith(const std::string& option) {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string own = options ? options : "";
  return own + (own.empty() ? "" : ":") + option;
}

}  // namespace ombrel::testing
