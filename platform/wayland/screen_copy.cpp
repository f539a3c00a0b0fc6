#include "platform/wayland/screen_copy.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "platform/wayland/wlr-screencopy-unstable-v1-client-protocol.h"

namespace ombrel::wayland {

namespace {

// wl_shm formats of 32-bit pixels; the first two are B, G, R, X in memory
// (little-endian words 0xXXRRGGBB), the others R, G, B, X.
constexpr uint32_t kArgb8888 = WL_SHM_FORMAT_ARGB8888;
constexpr uint32_t kXrgb8888 = WL_SHM_FORMAT_XRGB8888;
constexpr uint32_t kAbgr8888 = WL_SHM_FORMAT_ABGR8888;
constexpr uint32_t kXbgr8888 = WL_SHM_FORMAT_XBGR8888;

std::optional<bool> bgrOf(uint32_t format) {
  if (format == kArgb8888 || format == kXrgb8888) return true;
  if (format == kAbgr8888 || format == kXbgr8888) return false;
  return std::nullopt;
}

}  // namespace

struct ScreenCopy::Frame {
  zwlr_screencopy_frame_v1* frame = nullptr;
  uint32_t version = 1;
  bool buffer = false, gpu = false, offered = false, ready = false, failed = false, yInverted = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;

  ~Frame() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
  }

  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                       uint32_t stride) {
    auto* f = static_cast<Frame*>(data);
    f->buffer = true;
    f->format = format;
    f->width = width;
    f->height = height;
    f->stride = stride;
    if (f->version < 3) f->offered = true;  // no buffer_done before version 3
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Frame*>(data)->yInverted = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<Frame*>(data)->ready = true;
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
  static void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void onLinuxDmabuf(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<Frame*>(data)->gpu = true;
  }
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->offered = true; }
};

namespace {

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    &ScreenCopy::Frame::onBuffer, &ScreenCopy::Frame::onFlags,       &ScreenCopy::Frame::onReady,
    &ScreenCopy::Frame::onFailed, &ScreenCopy::Frame::onDamage,      &ScreenCopy::Frame::onLinuxDmabuf,
    &ScreenCopy::Frame::onBufferDone,
};

// A shared-memory buffer of the compositor's, mapped here.
struct SharedBuffer {
  int fd = -1;
  void* map = MAP_FAILED;
  size_t size = 0;
  wl_buffer* buffer = nullptr;
  ~SharedBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (map != MAP_FAILED) ::munmap(map, size);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool ScreenCopy::offered(const Connection& connection) {
  return connection.has(zwlr_screencopy_manager_v1_interface.name) && connection.has(wl_shm_interface.name);
}

ScreenCopy::ScreenCopy(Connection& connection) : connection_(connection) {
  if (!offered(connection)) throw Error("the compositor offers no screen copies (zwlr_screencopy_manager_v1)");
  manager_ = connection.bind(&zwlr_screencopy_manager_v1_interface, 3);
  shm_ = connection.bind(&wl_shm_interface, 1);
  if (!manager_ || !shm_) throw Error("the compositor's screen copies could not be bound");
  version_ = wl_proxy_get_version(static_cast<wl_proxy*>(manager_));
}

ScreenCopy::~ScreenCopy() {
  if (manager_) zwlr_screencopy_manager_v1_destroy(static_cast<zwlr_screencopy_manager_v1*>(manager_));
  if (shm_) wl_shm_destroy(static_cast<wl_shm*>(shm_));
  connection_.pump();
}

bool ScreenCopy::serve(Frame& frame, std::chrono::steady_clock::time_point deadline, bool untilOffered) {
  auto done = [&] { return frame.failed || (untilOffered ? frame.offered : frame.ready); };
  for (;;) {
    connection_.pump();
    if (done()) return true;
    if (connection_.broken()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{connection_.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

std::optional<CopyOffer> ScreenCopy::offer(wl_output* output, std::chrono::milliseconds timeout) {
  Frame frame;
  frame.version = version_;
  frame.frame = zwlr_screencopy_manager_v1_capture_output(static_cast<zwlr_screencopy_manager_v1*>(manager_), 0, output);
  zwlr_screencopy_frame_v1_add_listener(frame.frame, &kFrameListener, &frame);
  if (!serve(frame, std::chrono::steady_clock::now() + timeout, true) || frame.failed) return std::nullopt;
  CopyOffer offer;
  offer.sharedMemory = frame.buffer;
  offer.gpu = frame.gpu;
  offer.told = version_ >= 3;
  offer.width = static_cast<int>(frame.width);
  offer.height = static_cast<int>(frame.height);
  return offer;
}

std::optional<OutputPicture> ScreenCopy::capture(wl_output* output, bool cursor, std::chrono::milliseconds timeout,
                                                 std::string* why) {
  auto fail = [&](const std::string& text) -> std::optional<OutputPicture> {
    if (why) *why = text;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Frame frame;
  frame.version = version_;
  frame.frame =
      zwlr_screencopy_manager_v1_capture_output(static_cast<zwlr_screencopy_manager_v1*>(manager_), cursor ? 1 : 0, output);
  zwlr_screencopy_frame_v1_add_listener(frame.frame, &kFrameListener, &frame);
  if (!serve(frame, deadline, true)) return fail("the compositor said nothing about the copy in time");
  if (frame.failed) return fail("the compositor refused the copy");
  if (!frame.buffer) return fail("the compositor offers no shared-memory buffer for the copy");
  const auto bgr = bgrOf(frame.format);
  if (!bgr) return fail("the compositor's copy has a pixel format of its own (" + std::to_string(frame.format) + ")");
  if (frame.width == 0 || frame.height == 0 || frame.stride < frame.width * 4 || frame.height > 16384 ||
      frame.stride > 16384 * 4)
    return fail("the compositor's copy has an unusable size");

  SharedBuffer shared;
  shared.size = static_cast<size_t>(frame.stride) * frame.height;
  shared.fd = ::memfd_create("ombrel-screen-copy", MFD_CLOEXEC);
  if (shared.fd < 0 || ::ftruncate(shared.fd, static_cast<off_t>(shared.size)) != 0)
    return fail("no memory for the copy");
  shared.map = ::mmap(nullptr, shared.size, PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd, 0);
  if (shared.map == MAP_FAILED) return fail("no memory for the copy");
  wl_shm_pool* pool = wl_shm_create_pool(static_cast<wl_shm*>(shm_), shared.fd, static_cast<int32_t>(shared.size));
  shared.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height),
                                            static_cast<int32_t>(frame.stride), frame.format);
  wl_shm_pool_destroy(pool);
  zwlr_screencopy_frame_v1_copy(frame.frame, shared.buffer);
  if (!serve(frame, deadline, false)) return fail("the compositor did not finish the copy in time");
  if (frame.failed) return fail("the compositor could not copy the screen");

  OutputPicture picture;
  picture.width = static_cast<int>(frame.width);
  picture.height = static_cast<int>(frame.height);
  picture.stride = static_cast<int>(frame.stride);
  picture.bgr = *bgr;
  picture.pixels.resize(shared.size);
  const auto* from = static_cast<const uint8_t*>(shared.map);
  for (uint32_t row = 0; row < frame.height; ++row) {
    const uint32_t source = frame.yInverted ? frame.height - 1 - row : row;
    std::memcpy(picture.pixels.data() + static_cast<size_t>(row) * frame.stride,
                from + static_cast<size_t>(source) * frame.stride, frame.stride);
  }
  return picture;
}

}  // namespace ombrel::wayland
