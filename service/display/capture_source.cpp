#include "service/display/capture_source.hpp"

#include "platform/portal/session_type.hpp"
#include "service/display/display_capture.hpp"
#include "service/display/portal_screen_stream.hpp"

namespace ombrel::display {

namespace {

class CaptureSource final : public StreamSource {
 public:
  CaptureSource(OnStop onStop, std::string display) {
    DisplayCapture::Settings settings;
    settings.display = std::move(display);
    settings.format = PixelFormat::i420;
    if (settings.display.empty() && platform::sessionType() == platform::SessionType::wayland) {
      settings.open = [](const DisplayOptions& options, PixelFormat format, const std::function<bool()>& abandon) {
        return std::make_shared<PortalScreenStream>(options, format, abandon);
      };
    }
    capture_ = DisplayCapture::create(std::move(onStop), {}, settings);
  }
  ~CaptureSource() override { capture_->stop(); }

  Info start(const DisplayOptions& options) override {
    auto info = capture_->start(options);
    return {info.displayID, info.width, info.height, info.pixelWidth, info.pixelHeight};
  }
  void setFrameHandler(FrameHandler handler) override { capture_->setFrameHandler(std::move(handler)); }
  void stop() override { capture_->stop(); }

 private:
  std::shared_ptr<DisplayCapture> capture_;
};

}  // namespace

MakeStreamSource displayCaptureSource(std::string display) {
  return [display](StreamSource::OnStop onStop) { return std::make_shared<CaptureSource>(std::move(onStop), display); };
}

}  // namespace ombrel::display
