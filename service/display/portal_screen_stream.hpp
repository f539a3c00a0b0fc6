#pragma once
// The screen of a Wayland desktop as a capture stream: a screen cast through
// the desktop's ScreenCast portal, its pictures from the cast's PipeWire
// video stream, turned into the stream's 4:2:0 buffers. The person chooses
// the screen once: the portal's restore token is kept in the service's state
// folder and names the same screen next time. The compositor draws the
// pointer into the pictures where its portal can. Where the portal sends
// pictures only once something changed (wlroots'), the first picture of a
// monitor comes from the compositor itself, so that a still screen streams.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/display/capture_stream.hpp"
#include "service/display/display_options.hpp"
#include "service/display/frame_converter.hpp"
#include "platform/wayland/screen_copy.hpp"

namespace ombrel::portal {
class ScreenCastSession;
class PipeWireStream;
}  // namespace ombrel::portal

namespace ombrel::display {

class PortalScreenStream final : public CaptureStream {
 public:
  // Where the portal's restore token is kept between openings.
  struct Tokens {
    std::function<std::optional<std::string>()> load;
    std::function<void(const std::string& token)> save;
    uint32_t persistMode = 2;  // the portal's: 1 while the program runs, 2 until revoked
  };
  // The display's: in the state folder, valid until revoked.
  static Tokens stateFolderTokens();

  // Casts the screen (sources of `sourceTypes`; the portal's monitor type by
  // default). Throws DisplayError, or CaptureCancelled once `abandon` holds.
  PortalScreenStream(const DisplayOptions& options, PixelFormat format, const std::function<bool()>& abandon,
                     uint32_t sourceTypes = 1, const Tokens& tokens = stateFolderTokens());
  ~PortalScreenStream() override;

  uint32_t displayID() const override { return node_; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  int pixelWidth() const override { return pixelWidth_; }
  int pixelHeight() const override { return pixelHeight_; }
  int fd() const override { return poll_; }
  bool broken() const override;
  std::string brokenReason() const override;
  Events drain() override;
  bool pointerMoved() override { return false; }  // the pictures show it
  std::shared_ptr<VideoBuffer> grab(const std::vector<x11::Rect>& hide) override;
  x11::Connection* connection() override { return nullptr; }

  // Where the restore token is kept: "screen-cast-restore-token" in the
  // service's state folder.
  static std::filesystem::path tokenFile();

 private:
  std::unique_ptr<portal::ScreenCastSession> session_;
  std::unique_ptr<portal::PipeWireStream> stream_;
  std::unique_ptr<FrameConverter> converter_;
  // The screen's picture at the start, until the cast sends one of its own.
  std::optional<wayland::OutputPicture> stillPicture_;
  uint32_t node_ = 0;
  int width_ = 0, height_ = 0, pixelWidth_ = 0, pixelHeight_ = 0;
  int poll_ = -1;
};

}  // namespace ombrel::display
