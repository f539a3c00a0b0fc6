// Messages of a display stream's data channels, as the headset sends them:
// each input is one message, taken as the session takes it and handed to the
// remote input, which applies it to a private X server (Xvfb) through XTest.
// After each input every held button and key goes up again, as at a stream's
// end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/display/display_input.hpp"
#include "service/display/channel_message.hpp"
#include "tests/support/x_display.hpp"

namespace {

struct Desktop {
  ombrel::testing::XDisplay display{ombrel::testing::XDisplay::Options{800, 600, false}};
  ombrel::display::DisplayInput input{nullptr, display.name()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Desktop desktop;
  auto message = ombrel::display::readChannelMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  desktop.input.handle(*message);
  desktop.input.releaseAll();
  desktop.input.drain();
  return 0;
}
