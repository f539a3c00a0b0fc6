#include "service/display/video_frame.hpp"

namespace ombrel::display {

VideoBuffer::VideoBuffer(PixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height),
      data_(static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2)) {}

}  // namespace ombrel::display
