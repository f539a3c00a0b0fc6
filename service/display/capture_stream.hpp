#pragma once
// One open stream of the whole screen, as the display capture drives it: the
// X display's (ScreenGrabber) or a Wayland desktop's screen cast through the
// portal (PortalScreenStream). The capture polls its descriptor, reads what
// happened without waiting, and takes a picture when the screen changed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

class CaptureStream {
 public:
  struct Events {
    bool damaged = false;
    bool cursorChanged = false;
    bool resized = false;  // the screen changed size: the stream must be opened again
  };
  virtual ~CaptureStream() = default;

  virtual uint32_t displayID() const = 0;
  virtual int width() const = 0;  // frame size
  virtual int height() const = 0;
  virtual int pixelWidth() const = 0;  // the screen's size
  virtual int pixelHeight() const = 0;
  // For poll: readable when drain() has something to read.
  virtual int fd() const = 0;
  // The stream broke (its server or portal went away); why, for the log.
  virtual bool broken() const = 0;
  virtual std::string brokenReason() const = 0;
  // Reads what arrived without waiting.
  virtual Events drain() = 0;
  // Whether the pointer moved since the last grab, where the pictures do not
  // show the pointer's moves by themselves.
  virtual bool pointerMoved() = 0;
  // Takes the screen now; areas listed are painted out. Null when there is
  // no picture (for X: the server refused, the connection is then usually
  // broken). Buffers come from a pool and are never changed once handed on.
  virtual std::shared_ptr<VideoBuffer> grab(const std::vector<x11::Rect>& hide) = 0;
  // The X connection that shows the desktop's windows (for keeping the Ghost
  // Cast window out), or null where the desktop is not X's.
  virtual x11::Connection* connection() = 0;
};

}  // namespace ombrel::display
