#include "service/display/screen_grabber.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <libyuv.h>

#include <algorithm>
#include <optional>

#include "platform/x11/cursor_image.hpp"
#include "service/display/display_error.hpp"
#include "service/display/display_options.hpp"

namespace ombrel::display {

ScreenGrabber::ScreenGrabber(const std::string& display, int64_t maxWidth, PixelFormat format) {
  try {
    x_ = std::make_unique<x11::Connection>(display);
  } catch (const x11::Error&) {
    throw DisplayError::noDisplay();
  }
  auto* c = x_->get();
  if (!x_->hasExtension(&xcb_shm_id)) throw DisplayError::failed("The computer's screen could not be read: the X server has no shared memory images");
  pixelWidth_ = x_->screen()->width_in_pixels;
  pixelHeight_ = x_->screen()->height_in_pixels;
  auto size = geometry::streamSize(pixelWidth_, pixelHeight_, maxWidth);
  if (size.width == 0) throw DisplayError::noDisplay();
  width_ = size.width;
  height_ = size.height;
  converter_ = std::make_unique<FrameConverter>(format, pixelWidth_, pixelHeight_, width_, height_);

  std::size_t bytes = static_cast<std::size_t>(pixelWidth_) * pixelHeight_ * 4;
  shmId_ = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmId_ < 0) throw DisplayError::failed("Screen capture did not start: no shared memory for the screen image");
  void* at = ::shmat(shmId_, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmId_, IPC_RMID, nullptr);
    throw DisplayError::failed("Screen capture did not start: the screen image could not be mapped");
  }
  pixels_ = static_cast<uint8_t*>(at);
  segment_ = xcb_generate_id(c);
  auto attached = xcb_shm_attach_checked(c, segment_, static_cast<uint32_t>(shmId_), 0);
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(c, attached));
  // Marked for removal now: it goes away once both sides have detached.
  ::shmctl(shmId_, IPC_RMID, nullptr);
  if (error) {
    ::shmdt(pixels_);
    pixels_ = nullptr;
    throw DisplayError::failed("Screen capture did not start: the X server could not share the screen image");
  }

  if (x_->hasExtension(&xcb_damage_id)) {
    x11::own(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    damage_ = xcb_generate_id(c);
    xcb_damage_create(c, damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
  }
  if (x_->hasExtension(&xcb_xfixes_id)) {
    x11::own(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    xcb_xfixes_select_cursor_input(c, x_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    fixesEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
    hasFixes_ = true;
  }
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, x_->root(), XCB_CW_EVENT_MASK, &mask);
  x_->flush();
  if (x_->broken()) throw DisplayError::failed("Screen capture did not start: the X server closed the connection");
}

ScreenGrabber::~ScreenGrabber() {
  if (pixels_) {
    if (!x_->broken()) {
      xcb_shm_detach(x_->get(), segment_);
      x_->flush();
    }
    ::shmdt(pixels_);
  }
}

ScreenGrabber::Events ScreenGrabber::drain() {
  Events events;
  auto* c = x_->get();
  while (auto* raw = xcb_poll_for_event(c)) {
    x11::Reply<xcb_generic_event_t> event(raw);
    uint8_t type = event->response_type & 0x7F;
    if (damage_ && type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      events.damaged = true;
    } else if (hasFixes_ && type == fixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
      events.cursorChanged = true;
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
      if (configure->window == x_->root() && (configure->width != pixelWidth_ || configure->height != pixelHeight_))
        events.resized = true;
    }
  }
  if (events.damaged) {
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    x_->flush();
  }
  return events;
}

bool ScreenGrabber::pointerMoved() {
  auto* c = x_->get();
  auto reply = x11::own(xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr));
  if (!reply) return false;
  return reply->root_x != pointerX_ || reply->root_y != pointerY_;
}

void ScreenGrabber::blendCursor(const xcb_xfixes_get_cursor_image_reply_t* cursor) {
  if (auto at = x11::blendCursor(cursor, pixels_, pixelWidth_ * 4, pixelWidth_, pixelHeight_)) {
    pointerX_ = static_cast<int16_t>(at->x);
    pointerY_ = static_cast<int16_t>(at->y);
  }
}

std::shared_ptr<VideoBuffer> ScreenGrabber::grab(const std::vector<x11::Rect>& hide) {
  auto* c = x_->get();
  auto image = xcb_shm_get_image(c, x_->root(), 0, 0, static_cast<uint16_t>(pixelWidth_),
                                 static_cast<uint16_t>(pixelHeight_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
  // The cursor is asked for right behind the image: one wait for both, and
  // the server answers it once the image is taken.
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursorAsked;
  if (hasFixes_) cursorAsked = xcb_xfixes_get_cursor_image(c);
  auto reply = x11::own(xcb_shm_get_image_reply(c, image, nullptr));
  x11::Reply<xcb_xfixes_get_cursor_image_reply_t> cursor;
  if (cursorAsked) cursor = x11::own(xcb_xfixes_get_cursor_image_reply(c, *cursorAsked, nullptr));
  if (!reply) return nullptr;
  const int stride = pixelWidth_ * 4;
  for (const auto& area : hide) {
    auto r = area.intersect({0, 0, pixelWidth_, pixelHeight_});
    if (!r.empty()) libyuv::ARGBRect(pixels_, stride, r.x, r.y, r.width, r.height, 0xFF000000u);
  }
  if (hasFixes_) blendCursor(cursor.get());

  return converter_->convert(pixels_, stride, PackedOrder::bgrx);
}

}  // namespace ombrel::display
