#include "tests/support/build_paths.hpp"

namespace ombrel::testing {

const char* buildBinDir() { return OMBREL_BUILD_BIN_DIR; }
const char* buildSourceDir() { return OMBREL_BUILD_SOURCE_DIR; }

}  // namespace ombrel::testing
