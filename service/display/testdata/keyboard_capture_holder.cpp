// A process that captures the keyboard of $DISPLAY for a headset that keeps
// renewing, and says "capturing" once it does; the tests kill it. With
// --watch-parent its parent process is the one whose end lets the keyboard go:
// it says "pid N" first and "parent gone" when that happens, and keeps running.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "service/display/keyboard_capture.hpp"

int main(int argc, char** argv) {
  static int owner;
  if (argc > 1 && std::strcmp(argv[1], "--watch-parent") == 0) {
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    std::lock_guard guard(ombrel::display::KeyboardCapture::stateLock());
    ombrel::display::KeyboardCapture::state().parentPid = static_cast<int32_t>(::getppid());
    ombrel::display::KeyboardCapture::state().onParentGone = [] {
      std::printf("parent gone\n");
      std::fflush(stdout);
    };
  }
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
