#include "tests/support/build_paths.hpp"

const char* ombrel_test_build_bin_dir() { return OMBREL_BUILD_BIN_DIR; }
const char* ombrel_test_build_source_dir() { return OMBREL_BUILD_SOURCE_DIR; }
