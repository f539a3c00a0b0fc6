// Scratch folders of fuzz targets, which keep theirs for the whole run:
// removed when the program ends, so neither the seed replays of every test
// run nor a long fuzzing session leaves folders behind.
#pragma once

#include <deque>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace ombrel::testing {

inline std::filesystem::path fuzzScratchFolder() {
  static std::deque<TempDir> made;
  return made.emplace_back().path();
}

}  // namespace ombrel::testing
