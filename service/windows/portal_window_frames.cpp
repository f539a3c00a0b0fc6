#include "service/windows/portal_window_frames.hpp"

#include "service/display/portal_screen_stream.hpp"

namespace ombrel::windows {

std::shared_ptr<PortalWindowFrames> PortalWindowFrames::create(uint32_t sourceTypes, OnFrame onFrame, OnEnd onEnd) {
  return std::shared_ptr<PortalWindowFrames>(new PortalWindowFrames(sourceTypes, std::move(onFrame), std::move(onEnd)));
}

PortalWindowFrames::PortalWindowFrames(uint32_t sourceTypes, OnFrame onFrame, OnEnd onEnd)
    : sourceTypes_(sourceTypes), onFrame_(std::move(onFrame)) {
  display::DisplayCapture::Settings settings;
  settings.format = display::PixelFormat::i420;
  // The person chooses for each share; the token of that choice, valid
  // while the program runs, opens the same source again after interruptions.
  auto token = std::make_shared<std::optional<std::string>>();
  display::PortalScreenStream::Tokens tokens;
  tokens.persistMode = 1;
  tokens.load = [token] { return *token; };
  tokens.save = [token](const std::string& value) { *token = value; };
  settings.open = [sourceTypes, tokens](const display::DisplayOptions& options, display::PixelFormat format,
                                        const std::function<bool()>& abandon) {
    return std::make_shared<display::PortalScreenStream>(options, format, abandon, sourceTypes, tokens);
  };
  capture_ = display::DisplayCapture::create(std::move(onEnd), {}, settings);
}

PortalWindowFrames::Info PortalWindowFrames::start(int maxWidth, int fps) {
  std::weak_ptr<PortalWindowFrames> weak = weak_from_this();
  capture_->setFrameHandler([weak](std::shared_ptr<const display::VideoBuffer> buffer, uint64_t ns) {
    auto self = weak.lock();
    if (!self || self->paused_) return;
    self->onFrame_(std::move(buffer), ns);
  });
  display::DisplayOptions options;
  options.maxWidth = std::clamp<int64_t>(maxWidth, 640, 7680);
  options.fps = std::clamp<int64_t>(fps, 5, 120);
  auto info = capture_->start(options);
  return {info.width, info.height, info.pixelWidth, info.pixelHeight};
}

void PortalWindowFrames::stop() { capture_->stop(); }

}  // namespace ombrel::windows
