#pragma once
// A shared window (or screen) of a Wayland desktop, chosen through the
// ScreenCast portal: a capture of its own (its own portal session and
// PipeWire stream) with the display capture's repeats and restarts. The
// person chooses for each share (no token of an earlier choice is used); its
// restarts open the same source again. The
// portal sets the picture's size: resizes and rates asked of it only apply
// to later pictures where the portal follows them (it does not here: the
// stream keeps the size the source has).
#include <atomic>
#include <functional>
#include <memory>

#include "service/display/display_capture.hpp"
#include "service/display/display_error.hpp"
#include "service/windows/window_frames.hpp"

namespace ombrel::windows {

class PortalWindowFrames final : public WindowFrames, public std::enable_shared_from_this<PortalWindowFrames> {
 public:
  using OnEnd = std::function<void(display::DisplayError)>;
  struct Info {
    int width = 0, height = 0;  // the frames'
    int pixelWidth = 0, pixelHeight = 0;  // the shared source's, as the portal casts it
  };

  // `sourceTypes`: the portal's source types the person may choose from.
  static std::shared_ptr<PortalWindowFrames> create(uint32_t sourceTypes, OnFrame onFrame, OnEnd onEnd);
  // Asks the portal and opens the stream; blocks until then. Throws
  // display::DisplayError (or CaptureCancelled when stopped meanwhile).
  Info start(int maxWidth, int fps);

  void resize(int, int) override {}
  void setFrameRate(int) override {}
  void setPaused(bool paused) override { paused_ = paused; }
  void stop() override;

 private:
  PortalWindowFrames(uint32_t sourceTypes, OnFrame onFrame, OnEnd onEnd);
  const uint32_t sourceTypes_;
  OnFrame onFrame_;
  std::atomic<bool> paused_{false};
  std::shared_ptr<display::DisplayCapture> capture_;
};

}  // namespace ombrel::windows
