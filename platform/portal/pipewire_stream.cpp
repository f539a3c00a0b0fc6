#include "platform/portal/pipewire_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ombrel::portal {

namespace {

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::optional<PixelLayout> layoutOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return PixelLayout::bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelLayout::bgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelLayout::rgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelLayout::rgba;
    default:
      return std::nullopt;
  }
}

}  // namespace

struct PipeWireStream::Parts {
  uint32_t node = 0;
  int fps = 60;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{}, registryListener{}, streamListener{};
  int width = 0, height = 0;
  PixelLayout layout = PixelLayout::bgrx;
  pw_buffer* held = nullptr;  // the newest picture, not yet taken
  std::optional<std::string> failure;

  void fail(std::string why) {
    if (!failure) failure = std::move(why);
  }

  void release() {
    if (held && stream) pw_stream_queue_buffer(stream, held);
    held = nullptr;
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Parts*>(data);
    if (id == PW_ID_CORE)
      self->fail(std::string("PipeWire failed: ") + (message && *message ? message : spa_strerror(res)));
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Parts*>(data);
    if (id == self->node) self->fail("the screen cast's video stream ended");
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Parts*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->fail(std::string("the video stream failed: ") + (error && *error ? error : "no reason given"));
    else if (state == PW_STREAM_STATE_UNCONNECTED)
      self->fail("the video stream was disconnected");
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Parts*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    auto layout = layoutOf(info.format);
    if (!layout || info.size.width == 0 || info.size.height == 0) {
      self->fail("the screen cast offered no usable picture format");
      return;
    }
    self->release();  // a picture of the old format is of no use
    self->layout = *layout;
    self->width = static_cast<int>(info.size.width);
    self->height = static_cast<int>(info.size.height);

    // Pictures in memory we can read: shared memory (memfd) or plain memory.
    uint8_t bytes[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const int stride = self->width * 4;
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * self->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(self->stream, params, 1);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Parts*>(data);
    pw_buffer* newest = nullptr;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = buffer;
    }
    if (!newest) return;
    const spa_buffer* buffer = newest->buffer;
    const spa_data* d = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
    // Empty or damaged pictures (and memory we cannot read) are dropped.
    if (!d || !d->data || !d->chunk || d->chunk->size == 0 || (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
      pw_stream_queue_buffer(self->stream, newest);
      return;
    }
    self->release();
    self->held = newest;
  }
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = &PipeWireStream::Parts::onCoreError;
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = &PipeWireStream::Parts::onGlobalRemove;
  return events;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = &PipeWireStream::Parts::onState;
  events.param_changed = &PipeWireStream::Parts::onParamChanged;
  events.process = &PipeWireStream::Parts::onProcess;
  return events;
}();

}  // namespace

PipeWireStream::PipeWireStream(int remote, uint32_t node, int fps, const std::string& name)
    : parts_(std::make_unique<Parts>()) {
  initialize();
  Parts& p = *parts_;
  p.node = node;
  p.fps = fps > 0 ? fps : 60;
  p.loop = pw_loop_new(nullptr);
  if (!p.loop) {
    ::close(remote);
    throw std::runtime_error("PipeWire: no loop");
  }
  p.context = pw_context_new(p.loop, nullptr, 0);
  if (!p.context) {
    ::close(remote);
    pw_loop_destroy(p.loop);
    throw std::runtime_error("PipeWire: no context");
  }
  // From here the descriptor belongs to PipeWire, also on failure.
  p.core = pw_context_connect_fd(p.context, remote, nullptr, 0);
  if (!p.core) {
    pw_context_destroy(p.context);
    pw_loop_destroy(p.loop);
    throw std::runtime_error("PipeWire did not take the screen cast's connection");
  }
  pw_core_add_listener(p.core, &p.coreListener, &kCoreEvents, &p);
  p.registry = pw_core_get_registry(p.core, PW_VERSION_REGISTRY, 0);
  if (p.registry) pw_registry_add_listener(p.registry, &p.registryListener, &kRegistryEvents, &p);

  p.stream = pw_stream_new(p.core, name.c_str(),
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!p.stream) {
    close();
    throw std::runtime_error("PipeWire made no stream");
  }
  pw_stream_add_listener(p.stream, &p.streamListener, &kStreamEvents, &p);

  uint8_t bytes[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_rectangle size{1920, 1080}, smallest{1, 1}, largest{16384, 16384};
  spa_fraction variable{0, 1}, rate{static_cast<uint32_t>(p.fps), 1}, slowest{1, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &rate)));
  int connected = pw_stream_connect(
      p.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) {
    close();
    throw std::runtime_error(std::string("PipeWire did not connect the stream: ") + spa_strerror(connected));
  }
}

PipeWireStream::~PipeWireStream() { close(); }

void PipeWireStream::close() {
  if (!parts_) return;
  Parts& p = *parts_;
  p.release();
  if (p.stream) {
    spa_hook_remove(&p.streamListener);
    pw_stream_destroy(p.stream);
    p.stream = nullptr;
  }
  if (p.registry) {
    spa_hook_remove(&p.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p.registry));
    p.registry = nullptr;
  }
  if (p.core) {
    spa_hook_remove(&p.coreListener);
    pw_core_disconnect(p.core);
    p.core = nullptr;
  }
  if (p.context) {
    pw_context_destroy(p.context);
    p.context = nullptr;
  }
  if (p.loop) {
    pw_loop_destroy(p.loop);
    p.loop = nullptr;
  }
  parts_.reset();
}

int PipeWireStream::fd() const { return pw_loop_get_fd(parts_->loop); }

void PipeWireStream::dispatch() {
  pw_loop_enter(parts_->loop);
  pw_loop_iterate(parts_->loop, 0);
  pw_loop_leave(parts_->loop);
}

bool PipeWireStream::waitForFormat(std::chrono::milliseconds timeout, const std::function<bool()>& abandon) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (abandon && abandon()) return false;
    dispatch();
    if (parts_->width > 0 || parts_->failure) return parts_->width > 0 && !parts_->failure;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

int PipeWireStream::width() const { return parts_->width; }
int PipeWireStream::height() const { return parts_->height; }
std::optional<std::string> PipeWireStream::failed() const { return parts_->failure; }
bool PipeWireStream::fresh() const { return parts_->held != nullptr; }

bool PipeWireStream::take(const std::function<void(const Picture&)>& use) {
  Parts& p = *parts_;
  if (!p.held) return false;
  const spa_data& d = p.held->buffer->datas[0];
  Picture picture;
  picture.width = p.width;
  picture.height = p.height;
  picture.layout = p.layout;
  picture.stride = d.chunk->stride > 0 ? d.chunk->stride : p.width * 4;
  const uint64_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
  const uint64_t needed = offset + static_cast<uint64_t>(picture.stride) * (p.height - 1) + uint64_t(p.width) * 4;
  if (picture.stride >= p.width * 4 && needed <= d.maxsize) {
    picture.pixels = static_cast<const uint8_t*>(d.data) + offset;
    use(picture);
  }
  p.release();
  return picture.pixels != nullptr;
}

}  // namespace ombrel::portal
