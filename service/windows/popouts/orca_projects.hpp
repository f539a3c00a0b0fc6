#pragma once
// Orca's Projects sidebar: where it lies in an Orca window (read from the
// web content Orca publishes) and the crop that cuts it out of every frame
// of the whole window's capture.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/display/video_frame.hpp"
#include "service/windows/popouts/accessibility.hpp"

namespace ombrel::popouts {

struct OrcaProjects {
  ElementRef sidebar;
  ElementRef header;
  ElementRef bots;  // the divider below the Projects section, when there is one

  // `bounds`: the Orca window's frame.
  static std::optional<OrcaProjects> find(Accessibility& accessibility, int32_t pid, const Box& bounds);
  // The Projects section in screen points, clipped to the window; none when
  // an element's frame cannot be read or it is under 64 x 24 points.
  std::optional<Box> bounds(const Box& window) const;
};

// Even-edged pixel rectangle of a unit region, as 4:2:0 chroma needs.
struct PixelRect {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
PixelRect pixels(const Box& region, int width, int height);

class OrcaProjectsCrop {
 public:
  // The area to keep in fractions of the frame (none: drop every frame).
  void setRegion(std::optional<Box> region);
  std::optional<Box> region() const;
  // The region's pixels of the frame, or null (drop the frame). Called on
  // the capture's queue only.
  std::shared_ptr<const display::VideoBuffer> crop(const display::VideoBuffer& frame);

 private:
  mutable std::mutex lock_;
  std::optional<Box> region_;
  // Output buffers of the current size; one the encoder still holds is not
  // written again.
  std::vector<std::shared_ptr<display::VideoBuffer>> pool_;
  int poolWidth_ = 0, poolHeight_ = 0;
};

}  // namespace ombrel::popouts
