#include "service/windows/window_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>
#include <xcb/xcb.h>

#include <future>
#include <libyuv.h>
#include <vector>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/x11/cursor_image.hpp"
#include "platform/x11/top_windows.hpp"
#include "platform/x11/x11_connection.hpp"

namespace ombrel::windows {

using display::DisplayError;
using display::monotonicNs;
using display::PixelFormat;
using display::VideoBuffer;

constexpr const char* kGone = "That window is no longer open on the computer.";

struct WindowCapture::X {
  std::unique_ptr<x11::Connection> connection;
  uint32_t damage = 0;
  uint8_t damageEvent = 0;
  xcb_pixmap_t pixmap = 0;
  int pixelWidth = 0, pixelHeight = 0;
  bool mapped = true;
  bool dirty = true;
  bool hasFixes = false;
  bool pointerInside = false;  // then the pointer is followed at the frame rate
  int32_t pointerX = -1, pointerY = -1;
  std::vector<uint8_t> full;  // I420 at the window's size when the stream is scaled
};

WindowCapture::Found WindowCapture::find(uint32_t windowID, const std::string& display) {
  std::unique_ptr<x11::Connection> x;
  try {
    x = std::make_unique<x11::Connection>(display);
  } catch (const x11::Error&) {
    throw DisplayError::noDisplay();
  }
  if (!x11::describeWindow(*x, windowID)) throw DisplayError::failed(kGone);
  return {windowID, 1.0};
}

WindowCapture::WindowCapture(uint32_t windowID, int fps, OnFrame onFrame, OnEnd onEnd, std::string display)
    : windowID_(windowID),
      onFrame_(std::move(onFrame)),
      onEnd_(std::move(onEnd)),
      display_(std::move(display)),
      queue_(platform::makeQueue("ombrel.window.capture." + std::to_string(windowID))),
      fps_(std::max(fps, 1)) {}

std::shared_ptr<WindowCapture> WindowCapture::create(uint32_t windowID, int fps, OnFrame onFrame, OnEnd onEnd,
                                                     std::string display) {
  return std::shared_ptr<WindowCapture>(
      new WindowCapture(windowID, fps, std::move(onFrame), std::move(onEnd), std::move(display)));
}

WindowCapture::~WindowCapture() {
  quit_ = true;
  if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "q", 1);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  else if (thread_.joinable()) thread_.detach();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

namespace {

xcb_pixmap_t namePixmap(x11::Connection& x, uint32_t window, int& width, int& height) {
  auto* c = x.get();
  auto geometry = x11::own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!geometry) return 0;
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  x11::Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap)));
  if (error) return 0;
  width = geometry->width;
  height = geometry->height;
  return pixmap;
}

}  // namespace

void WindowCapture::start(int width, int height) {
  auto x = std::make_unique<X>();
  try {
    x->connection = std::make_unique<x11::Connection>(display_);
  } catch (const x11::Error&) {
    throw DisplayError::noDisplay();
  }
  auto* c = x->connection->get();
  if (!x->connection->hasExtension(&xcb_composite_id) || !x->connection->hasExtension(&xcb_damage_id))
    throw DisplayError::failed("The window's capture did not start: the X server cannot redirect windows");
  x11::own(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  x11::own(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  // Its changes of size and mapping, and the pointer coming and going (the frames show the pointer).
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW;
  x11::Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_change_window_attributes_checked(c, windowID_, XCB_CW_EVENT_MASK, &mask)));
  if (error) throw DisplayError::failed(kGone);
  xcb_composite_redirect_window(c, windowID_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  x->damage = xcb_generate_id(c);
  xcb_damage_create(c, x->damage, windowID_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  x->damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  if (x->connection->hasExtension(&xcb_xfixes_id)) {
    x11::own(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    x->hasFixes = true;
  }
  auto attributes = x11::own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowID_), nullptr));
  if (!attributes) throw DisplayError::failed(kGone);
  x->mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  if (auto pointer = x11::own(xcb_query_pointer_reply(c, xcb_query_pointer(c, windowID_), nullptr))) {
    auto geometry = x11::own(xcb_get_geometry_reply(c, xcb_get_geometry(c, windowID_), nullptr));
    x->pointerInside = pointer->same_screen && geometry && pointer->win_x >= 0 && pointer->win_y >= 0 &&
                       pointer->win_x < geometry->width && pointer->win_y < geometry->height;
  }
  if (x->mapped) x->pixmap = namePixmap(*x->connection, windowID_, x->pixelWidth, x->pixelHeight);
  x->connection->flush();
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw DisplayError::failed("The window's capture did not start: no pipe for its thread");
  {
    std::lock_guard guard(lock_);
    width_ = width;
    height_ = height;
    x_ = std::move(x);
  }
  std::promise<void> ready;
  boost::asio::post(queue_, [self = shared_from_this(), &ready] {
    std::weak_ptr<WindowCapture> weak = self;
    self->repeater_ = FrameRepeater::create(self->queue_, [weak](Frame frame, uint64_t ns) {
      if (auto capture = weak.lock()) capture->onFrame_(std::move(frame), ns);
    });
    std::lock_guard guard(self->lock_);
    self->repeater_->setPaused(self->paused_);
    self->repeater_->setFrameRate(self->fps_);
    ready.set_value();
  });
  ready.get_future().wait();
  // A stop that came meanwhile has already let go of the connection.
  std::lock_guard guard(lock_);
  if (quit_ || !x_) return;
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
}

void WindowCapture::run() {
  setThreadName("ombrel.window.capture");
  auto& x = *x_;
  auto* c = x.connection->get();
  uint64_t nextFrameNs = 0;
  while (!quit_) {
    uint64_t now = monotonicNs();
    int timeout = -1;
    if ((x.dirty || x.pointerInside) && x.mapped && x.pixmap)
      timeout = now >= nextFrameNs ? 0 : static_cast<int>((nextFrameNs - now) / 1'000'000) + 1;
    pollfd fds[2] = {{x.connection->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (quit_) break;
    if (fds[1].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    bool renamed = false;
    if (refresh_.exchange(false)) x.dirty = true;
    while (auto* raw = xcb_poll_for_event(c)) {
      x11::Reply<xcb_generic_event_t> event(raw);
      uint8_t type = event->response_type & 0x7F;
      if (type == x.damageEvent + XCB_DAMAGE_NOTIFY) {
        x.dirty = true;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        if (e->window == windowID_ && (e->width != x.pixelWidth || e->height != x.pixelHeight)) renamed = true;
      } else if (type == XCB_MAP_NOTIFY) {
        x.mapped = true;
        renamed = true;
      } else if (type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY) {
        x.pointerInside = type == XCB_ENTER_NOTIFY;
        x.dirty = true;
      } else if (type == XCB_UNMAP_NOTIFY) {
        x.mapped = false;
      } else if (type == XCB_DESTROY_NOTIFY) {
        end(DisplayError::failed(kGone));
        return;
      }
    }
    if (x.connection->broken()) {
      end(DisplayError::failed("The window's capture stopped: the X display went away"));
      return;
    }
    if (renamed && x.mapped) {
      if (x.pixmap) xcb_free_pixmap(c, x.pixmap);
      x.pixmap = namePixmap(*x.connection, windowID_, x.pixelWidth, x.pixelHeight);
      x.dirty = true;
    }
    int fps, width, height;  // read after the wait: a resize wakes it
    {
      std::lock_guard guard(lock_);
      fps = fps_;
      width = width_;
      height = height_;
    }
    if (!x.mapped || !x.pixmap || width <= 0 || height <= 0) continue;
    now = monotonicNs();
    if (now < nextFrameNs) continue;
    std::optional<xcb_translate_coordinates_reply_t> origin;
    if (x.hasFixes && x.pointerInside) {
      // Where the window lies now, and whether the pointer moved since the last frame.
      auto at = x11::own(xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, windowID_, x.connection->root(), 0, 0), nullptr));
      auto pointer = x11::own(xcb_query_pointer_reply(c, xcb_query_pointer(c, x.connection->root()), nullptr));
      if (at) origin = *at;
      if (pointer && (pointer->root_x != x.pointerX || pointer->root_y != x.pointerY)) x.dirty = true;
    }
    if (!x.dirty) {
      nextFrameNs = now + 1'000'000'000ull / static_cast<uint64_t>(std::max(fps, 1));
      continue;
    }
    nextFrameNs = now + 1'000'000'000ull / static_cast<uint64_t>(std::max(fps, 1));
    x.dirty = false;
    xcb_damage_subtract(c, x.damage, XCB_NONE, XCB_NONE);
    auto image = x11::own(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.pixmap, 0, 0, static_cast<uint16_t>(x.pixelWidth),
                      static_cast<uint16_t>(x.pixelHeight), ~0u),
        nullptr));
    if (!image || image->depth < 24 || x.pixelWidth <= 0 || x.pixelHeight <= 0) continue;
    uint8_t* pixels = xcb_get_image_data(image.get());
    int stride = x.pixelWidth * 4;
    if (xcb_get_image_data_length(image.get()) < stride * x.pixelHeight) continue;
    if (origin) {
      if (auto at = x11::blendCursor(*x.connection, pixels, stride, x.pixelWidth, x.pixelHeight, origin->dst_x,
                                     origin->dst_y)) {
        x.pointerX = at->x;
        x.pointerY = at->y;
      }
    }
    auto buffer = std::make_shared<VideoBuffer>(PixelFormat::i420, width, height);
    if (width == x.pixelWidth && height == x.pixelHeight) {
      libyuv::ARGBToI420(pixels, stride, buffer->y(), buffer->strideY(), buffer->u(), buffer->strideU(), buffer->v(),
                         buffer->strideV(), width, height);
    } else {
      int pw = x.pixelWidth, ph = x.pixelHeight, cw = (pw + 1) / 2, ch = (ph + 1) / 2;
      x.full.resize(static_cast<size_t>(pw) * ph + 2 * static_cast<size_t>(cw) * ch);
      uint8_t* y = x.full.data();
      uint8_t* u = y + static_cast<size_t>(pw) * ph;
      uint8_t* v = u + static_cast<size_t>(cw) * ch;
      libyuv::ARGBToI420(pixels, stride, y, pw, u, cw, v, cw, pw, ph);
      libyuv::I420Scale(y, pw, u, cw, v, cw, pw, ph, buffer->y(), buffer->strideY(), buffer->u(), buffer->strideU(),
                        buffer->v(), buffer->strideV(), width, height, libyuv::kFilterBox);
    }
    captured_ += 1;
    uint64_t ns = monotonicNs();
    boost::asio::post(queue_, [weak = weak_from_this(), buffer = std::move(buffer), ns]() mutable {
      auto self = weak.lock();
      if (self && self->repeater_) self->repeater_->frame(std::move(buffer), ns);
    });
  }
}

void WindowCapture::end(DisplayError error) {
  {
    std::lock_guard guard(lock_);
    if (ended_ || quit_) return;
    ended_ = true;
  }
  if (onEnd_) onEnd_(std::move(error));
}

void WindowCapture::resize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  {
    std::lock_guard guard(lock_);
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
  }
  // The next frame must come at the new size even when the window is still.
  refresh_ = true;
  if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "r", 1);
}

void WindowCapture::setFrameRate(int fps) {
  if (fps <= 0) return;
  {
    std::lock_guard guard(lock_);
    fps_ = fps;
  }
  boost::asio::post(queue_, [weak = weak_from_this(), fps] {
    auto self = weak.lock();
    if (self && self->repeater_) self->repeater_->setFrameRate(fps);
  });
}

void WindowCapture::setPaused(bool paused) {
  {
    std::lock_guard guard(lock_);
    paused_ = paused;
  }
  boost::asio::post(queue_, [weak = weak_from_this(), paused] {
    auto self = weak.lock();
    if (self && self->repeater_) self->repeater_->setPaused(paused);
  });
}

void WindowCapture::stop() {
  std::thread running;
  {
    std::lock_guard guard(lock_);
    quit_ = true;
    running = std::move(thread_);
  }
  if (wake_[1] >= 0) [[maybe_unused]] auto n = ::write(wake_[1], "q", 1);
  if (running.joinable()) running.join();
  std::promise<void> done;
  boost::asio::post(queue_, [self = shared_from_this(), &done] {
    if (self->repeater_) self->repeater_->stop();
    self->repeater_.reset();
    done.set_value();
  });
  done.get_future().wait();
  std::lock_guard guard(lock_);
  if (x_ && x_->connection && !x_->connection->broken()) {
    auto* c = x_->connection->get();
    if (x_->pixmap) xcb_free_pixmap(c, x_->pixmap);
    xcb_damage_destroy(c, x_->damage);
    xcb_composite_unredirect_window(c, windowID_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    x_->connection->flush();
  }
  x_.reset();
}

}  // namespace ombrel::windows
