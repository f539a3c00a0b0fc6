#include "window_selftest.hpp"

#include "common/log.hpp"

namespace ombrel::windows {

int32_t WindowSelfTest::run() {
  log("window self test: window capture is not available on this computer");
  return 1;
}

}  // namespace ombrel::windows
