#pragma once
// Reads a whole file as text; empty when it cannot be read.
#include <fstream>
#include <sstream>
#include <string>

namespace ombrel::testing {

inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ombrel::testing
