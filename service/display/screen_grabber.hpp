#pragma once
// One capture stream of the X display: its own connection, a shared-memory
// image of the root window (XShm), damage tracking (XDamage) and the cursor
// (XFixes). Turns the screen's BGRA pixels into a 4:2:0 buffer of the stream
// size, the cursor blended in and the Ghost Cast window painted out.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"
#include "service/display/capture_stream.hpp"
#include "service/display/frame_converter.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

class ScreenGrabber final : public CaptureStream {
 public:
  // Opens a stream of the display (empty: $DISPLAY) with frames of at most
  // `maxWidth` pixels across. Throws DisplayError.
  ScreenGrabber(const std::string& display, int64_t maxWidth, PixelFormat format);
  ~ScreenGrabber() override;  // stops the stream: detaches the image, closes the connection
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  uint32_t displayID() const override { return x_->root(); }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int pixelWidth() const override { return pixelWidth_; }
  int pixelHeight() const override { return pixelHeight_; }
  x11::Connection* connection() override { return x_.get(); }
  int fd() const override { return x_->fd(); }
  bool broken() const override { return x_->broken(); }
  std::string brokenReason() const override { return "the X server closed the connection"; }

  // Reads what the server sent without waiting.
  Events drain() override;
  // Whether the pointer moved since the last grab (one round trip).
  bool pointerMoved() override;
  std::shared_ptr<VideoBuffer> grab(const std::vector<x11::Rect>& hide) override;
  std::shared_ptr<VideoBuffer> grab() { return grab({}); }

 private:
  void blendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor);
  std::unique_ptr<x11::Connection> x_;
  int pixelWidth_ = 0, pixelHeight_ = 0, width_ = 0, height_ = 0;
  int shmId_ = -1;
  uint8_t* pixels_ = nullptr;
  uint32_t segment_ = 0;
  uint32_t damage_ = 0;
  uint8_t damageEvent_ = 0, fixesEvent_ = 0;
  bool hasFixes_ = false;
  int16_t pointerX_ = -1, pointerY_ = -1;
  std::unique_ptr<FrameConverter> converter_;
};

}  // namespace ombrel::display
