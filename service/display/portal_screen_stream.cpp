#include "service/display/portal_screen_stream.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "platform/portal/pipewire_stream.hpp"
#include "platform/portal/screen_cast.hpp"
#include "service/display/display_capture.hpp"
#include "service/display/display_error.hpp"
#include "service/display/restore_token.hpp"
#include "service/display/wlroots_screen.hpp"

namespace ombrel::display {

namespace {

// How long the cast's video stream may take to agree on a picture format.
constexpr auto kNegotiation = std::chrono::seconds(15);

[[noreturn]] void throwOpeningError(const portal::PortalError& error) {
  switch (error.kind()) {
    case portal::PortalError::Kind::abandoned:
      throw CaptureCancelled();
    case portal::PortalError::Kind::cancelled:
      throw DisplayError::screenRecording();
    case portal::PortalError::Kind::unavailable:
      throw DisplayError::failed(std::string("The computer's screen could not be read: ") + error.what());
    case portal::PortalError::Kind::failed:
      break;
  }
  std::string text = std::string("Screen capture did not start: ") + error.what();
  // A portal that refuses the cast itself says no more why: where the
  // desktop shows the reason, the text says it.
  if (error.refusedStep() == "Start")
    if (auto reason = castRefusalReason()) text += ". " + *reason;
  throw DisplayError::failed(text);
}

}  // namespace

std::filesystem::path PortalScreenStream::tokenFile() {
  return applicationSupportDirectory() / "screen-cast-restore-token";
}

PortalScreenStream::Tokens PortalScreenStream::stateFolderTokens() {
  Tokens tokens;
  tokens.load = [] { return loadRestoreToken(tokenFile()); };
  tokens.save = [](const std::string& token) { keepRestoreToken(tokenFile(), token, "the screen cast"); };
  return tokens;
}

PortalScreenStream::PortalScreenStream(const DisplayOptions& options, PixelFormat format,
                                       const std::function<bool()>& abandon, uint32_t sourceTypes,
                                       const Tokens& tokens) {
  portal::ScreenCastRequest request;
  request.sourceTypes = sourceTypes;
  request.abandon = abandon;
  request.persistMode = tokens.persistMode;
  if (tokens.load) request.restoreToken = tokens.load();
  try {
    session_ = portal::ScreenCastSession::open(request);
  } catch (const portal::PortalError& error) {
    throwOpeningError(error);
  }
  if (const auto& token = session_->restoreToken(); token && token != request.restoreToken && tokens.save)
    tokens.save(*token);
  const portal::CastSource source = session_->sources().front();
  node_ = source.node;
  try {
    stream_ = std::make_unique<portal::PipeWireStream>(session_->openPipeWireRemote(), node_,
                                                       static_cast<int>(options.fps), "ombrel display capture");
  } catch (const portal::PortalError& error) {
    throwOpeningError(error);
  } catch (const std::exception& error) {
    throw DisplayError::failed(std::string("Screen capture did not start: ") + error.what());
  }
  if (!stream_->waitForFormat(kNegotiation, abandon)) {
    if (abandon && abandon()) throw CaptureCancelled();
    throw DisplayError::failed("Screen capture did not start: " +
                               stream_->failed().value_or("the screen cast's video stream sent no picture format"));
  }
  pixelWidth_ = stream_->width();
  pixelHeight_ = stream_->height();
  auto size = geometry::streamSize(pixelWidth_, pixelHeight_, options.maxWidth);
  if (size.width == 0) throw DisplayError::noDisplay();
  width_ = size.width;
  height_ = size.height;
  converter_ = std::make_unique<FrameConverter>(format, pixelWidth_, pixelHeight_, width_, height_);
  log("screen cast started: PipeWire node " + std::to_string(node_) + ", " + std::to_string(pixelWidth_) + "x" +
      std::to_string(pixelHeight_));
  // A screen where nothing changes gets no picture from some portals
  // (wlroots'): the compositor gives the first one itself, where it can.
  // (Only monitors were asked for: xdg-desktop-portal-wlr 0.7 calls its
  // monitors windows in the answer's "source_type".)
  if (request.sourceTypes == portal::kMonitorSource)
    stillPicture_ = stillScreenPicture(pixelWidth_, pixelHeight_, request.showCursor);

  // One descriptor for the capture's poll: PipeWire's and the bus's.
  poll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_ < 0) throw DisplayError::failed("Screen capture did not start: no poll descriptor");
  for (int fd : {stream_->fd(), session_->fd()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(poll_, EPOLL_CTL_ADD, fd, &event);
  }
}

PortalScreenStream::~PortalScreenStream() {
  stream_.reset();  // before the portal session that owns its node
  session_.reset();
  if (poll_ >= 0) ::close(poll_);
}

bool PortalScreenStream::broken() const { return stream_->failed() || session_->closed(); }

std::string PortalScreenStream::brokenReason() const {
  if (auto closed = session_->closed()) return *closed;
  return stream_->failed().value_or("the screen cast ended");
}

CaptureStream::Events PortalScreenStream::drain() {
  // Consumes the readiness; the work is in the dispatches below.
  // (A few rounds at most: a descriptor that stays readable is one whose
  // peer hung up, which the dispatches report as broken.)
  epoll_event events[4];
  for (int round = 0; round < 8 && !broken(); ++round) {
    stream_->dispatch();
    session_->dispatch();
    if (::epoll_wait(poll_, events, 4, 0) <= 0) break;
  }
  Events out;
  out.damaged = stream_->fresh() || stillPicture_.has_value();
  out.resized = stream_->width() != pixelWidth_ || stream_->height() != pixelHeight_;
  return out;
}

std::shared_ptr<VideoBuffer> PortalScreenStream::grab(const std::vector<x11::Rect>&) {
  std::shared_ptr<VideoBuffer> buffer;
  if (stream_->take([&](const portal::Picture& picture) {
        if (picture.width != pixelWidth_ || picture.height != pixelHeight_) return;  // drain() reports the resize
        const bool bgr = picture.layout == portal::PixelLayout::bgrx || picture.layout == portal::PixelLayout::bgra;
        buffer = converter_->convert(picture.pixels, picture.stride, bgr ? PackedOrder::bgrx : PackedOrder::rgbx);
      })) {
    stillPicture_.reset();  // the cast's own pictures are newer
    return buffer;
  }
  if (stillPicture_) {
    buffer = converter_->convert(stillPicture_->pixels.data(), stillPicture_->stride,
                                 stillPicture_->bgr ? PackedOrder::bgrx : PackedOrder::rgbx);
    stillPicture_.reset();
  }
  return buffer;
}

}  // namespace ombrel::display
