// Opens the desktop's display capture as a display stream does, a number of
// times in a row, and prints one JSON line per opening: how long the opening
// took ("opening_ms": the portal's part), how long after it the first frame
// came ("first_ms", -1 when none came in --wait-ms), the frames in that time
// and the centre of the first frame in the stream's 4:2:0 values ("y", "u",
// "v"). Run by the tests as the
// Wayland session's user.
//   display-capture-probe [--openings N] [--wait-ms MS]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "service/display/capture_source.hpp"
#include "service/display/display_error.hpp"

using namespace ombrel::display;

int main(int argc, char** argv) {
  int openings = 1, waitMs = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--openings") openings = std::atoi(argv[i + 1]);
    if (option == "--wait-ms") waitMs = std::atoi(argv[i + 1]);
  }
  auto make = displayCaptureSource();
  int code = 0;
  for (int opening = 0; opening < openings; ++opening) {
    std::mutex lock;
    std::condition_variable arrived;
    int frames = 0;
    nlohmann::json report;
    uint64_t startedNs = 0, firstNs = 0;
    auto source = make([](DisplayError error) { std::cerr << "capture ended: " << error.what() << std::endl; });
    source->setFrameHandler([&](std::shared_ptr<const VideoBuffer> buffer, uint64_t) {
      std::lock_guard guard(lock);
      if (frames++ == 0) {
        firstNs = monotonicNs();
        const int x = buffer->width() / 2, y = buffer->height() / 2;
        report["y"] = buffer->y()[y * buffer->strideY() + x];
        if (buffer->format() == PixelFormat::i420) {
          report["u"] = buffer->u()[(y / 2) * buffer->strideU() + x / 2];
          report["v"] = buffer->v()[(y / 2) * buffer->strideV() + x / 2];
        }
      }
      arrived.notify_all();
    });
    try {
      DisplayOptions options;
      startedNs = monotonicNs();
      auto info = source->start(options);
      const uint64_t openedNs = monotonicNs();
      report["opening_ms"] = static_cast<int64_t>((openedNs - startedNs) / 1'000'000);
      report["width"] = info.width;
      report["height"] = info.height;
      std::unique_lock guard(lock);
      arrived.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return frames > 0; });
      // A frame may come before start() has returned: that is 0 ms.
      report["first_ms"] = frames ? static_cast<int64_t>((std::max(firstNs, openedNs) - openedNs) / 1'000'000) : -1;
      report["frames"] = frames;
    } catch (const std::exception& error) {
      report["error"] = error.what();
      code = 1;
    }
    source->stop();
    std::cout << report.dump() << std::endl;
  }
  return code;
}
