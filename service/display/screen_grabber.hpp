#pragma once
// One capture stream of the X display: its own connection, a shared-memory
// image of the root window (XShm), damage tracking (XDamage) and the cursor
// (XFixes). Turns the screen's BGRA pixels into a 4:2:0 buffer of the stream
// size with libyuv, the cursor blended in and the Ghost Cast window painted out.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

class ScreenGrabber {
 public:
  // Opens a stream of the display (empty: $DISPLAY) with frames of at most
  // `maxWidth` pixels across. Throws DisplayError.
  ScreenGrabber(const std::string& display, int64_t maxWidth, PixelFormat format);
  ~ScreenGrabber();  // stops the stream: detaches the image, closes the connection
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int pixelWidth() const { return pixelWidth_; }
  int pixelHeight() const { return pixelHeight_; }
  x11::Connection& connection() { return *x_; }
  int fd() const { return x_->fd(); }
  bool broken() const { return x_->broken(); }

  struct Events {
    bool damaged = false;
    bool cursorChanged = false;
    bool resized = false;  // the screen changed size: the stream must be opened again
  };
  // Reads what the server sent without waiting.
  Events drain();
  // Whether the pointer moved since the last grab (one round trip).
  bool pointerMoved();
  // Takes the screen now; areas listed are painted out. Null when the server
  // refused (the connection is then usually broken). Buffers come from a small
  // pool: one is written again only once no one else holds it.
  std::shared_ptr<VideoBuffer> grab(const std::vector<x11::Rect>& hide = {});

 private:
  static constexpr std::size_t kPoolSize = 4;
  void blendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor);
  std::shared_ptr<VideoBuffer> freeBuffer();
  std::unique_ptr<x11::Connection> x_;
  PixelFormat format_;
  int pixelWidth_ = 0, pixelHeight_ = 0, width_ = 0, height_ = 0;
  int shmId_ = -1;
  uint8_t* pixels_ = nullptr;
  uint32_t segment_ = 0;
  uint32_t damage_ = 0;
  uint8_t damageEvent_ = 0, fixesEvent_ = 0;
  bool hasFixes_ = false;
  int16_t pointerX_ = -1, pointerY_ = -1;
  std::vector<uint8_t> full_;  // full-size I420 when the stream is scaled
  std::unique_ptr<VideoBuffer> planar_;  // scaled I420 before NV12
  std::vector<std::shared_ptr<VideoBuffer>> pool_;
};

}  // namespace ombrel::display
