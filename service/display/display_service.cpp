#include "display_service.hpp"

#include "service/display/capture_source.hpp"
#include "service/display/display_selftest.hpp"

#include "common/log.hpp"
#include "platform/process_exit.hpp"

namespace ombrel::display {

int32_t DisplaySelfTest::run(double seconds, const nlohmann::json& options) {
  DisplaySession::Parts parts;
  parts.makeSource = displayCaptureSource();
  return DisplayStreamSelfTest::create(parts)->run(seconds, options);
}

}  // namespace ombrel::display
