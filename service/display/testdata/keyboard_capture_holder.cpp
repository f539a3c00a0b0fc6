// A process that captures the keyboard of $DISPLAY for a headset that keeps
// renewing, and says "capturing" once it does; the tests kill it.
#include <cstdio>
#include <thread>

#include "service/display/keyboard_capture.hpp"

int main() {
  static int owner;
  auto capture = ombrel::display::KeyboardCapture::shared();
  for (;;) {
    capture->request(true, &owner, [](nlohmann::json message) {
      if (message.value("type", "") == "state" && message.value("capturing", false)) {
        std::printf("capturing\n");
        std::fflush(stdout);
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
