/*
 * Offers a moving test picture as a PipeWire video source. The constructor starts a thread loop,
 * connects a stream with one raw format and waits until the stream has a node id. After that the
 * loop's thread does the work: a timer tick triggers the stream, whose process callback draws into
 * a buffer and queues it. The constructor and the callbacks share one Parts, which the loop's lock
 * protects while the loop runs.
 */
#include "tests/fake-portal-backend/pattern_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ombrel::testing {

// The callbacks get a pointer to this as their data, so it must stay at one address for as long as
// the stream and timer exist.
struct PatternStream::Parts {
  int width = 0, height = 0, fps = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  uint32_t node = SPA_ID_INVALID;
  bool streaming = false;
  std::string error;
  // Counts pictures drawn, not ticks, so the pattern doesn't jump when a tick finds no buffer.
  uint64_t picture = 0;

  // Stopping the loop first ends its thread, so no callback runs while the rest is taken down,
  // users before what they use. The null checks let it clean up after a constructor that threw
  // halfway.
  ~Parts() {
    if (loop) pw_thread_loop_stop(loop);
    if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
    if (stream) {
      // Removed first, so that destroying the stream doesn't call back into onState.
      spa_hook_remove(&listener);
      pw_stream_destroy(stream);
    }
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  int stride() const { return width * 4; }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Parts*>(data);
    self->node = pw_stream_get_node_id(self->stream);
    self->streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) self->error = error ? error : "the stream failed";
    // Wakes the constructor, which waits for a node id or an error.
    pw_thread_loop_signal(self->loop, false);
  }

  // The buffers of the format the other end took: one block of the whole picture.
  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Parts*>(data);
    // A null param means the format was cleared, which needs no buffers.
    if (id != SPA_PARAM_Format || !param) return;
    uint8_t bytes[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
    const spa_pod* params[1];
    // Asks for 4 buffers but accepts 2 to 8. At 1920x1080 the stride is 7680 bytes and each buffer
    // 8294400.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(self->stride() * self->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(self->stride()),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(self->stream, params, 1);
  }

  // One picture: colour bands that move down and a bar that moves across.
  static void onProcess(void* data) {
    auto* self = static_cast<Parts*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    // No buffer is free while the consumer holds them all; this picture is skipped.
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    const auto size = static_cast<uint32_t>(self->stride() * self->height);
    if (d.data && d.maxsize >= size) {
      const uint64_t n = self->picture++;
      for (int y = 0; y < self->height; ++y) {
        auto* row = static_cast<uint8_t*>(d.data) + static_cast<std::size_t>(y) * self->stride();
        // Bands are 90 rows high and differ by 60, wrapping at 256: in picture 0, rows 0 to 89 get
        // 0, rows 90 to 179 get 60, and the sixth band gets 300 - 256 = 44. In picture 1 the first
        // edge is at row 82.
        const uint8_t band = static_cast<uint8_t>(((y + n * 8) / 90) * 60);
        for (int x = 0; x < self->width; ++x) {
          // The bar is 64 pixels wide, shifts by 16 a picture and wraps at the edge. At width
          // 1280, picture 1 has it at x 0 to 47 and 1264 to 1279.
          const bool bar = (x + static_cast<int>(n * 16)) % self->width < 64;
          row[x * 4 + 0] = bar ? 255 : band;                                  // B
          row[x * 4 + 1] = bar ? 255 : static_cast<uint8_t>(x * 255 / self->width);  // G
          row[x * 4 + 2] = bar ? 255 : static_cast<uint8_t>(255 - band);       // R
          row[x * 4 + 3] = 255;
        }
      }
      d.chunk->offset = 0;
      d.chunk->size = size;
      d.chunk->stride = self->stride();
      d.chunk->flags = 0;
    } else if (d.chunk) {
      // A size of 0 tells the consumer that the buffer holds no picture.
      d.chunk->size = 0;
    }
    // Reached on both branches: a dequeued buffer that isn't queued again would be lost to the
    // pool.
    pw_stream_queue_buffer(self->stream, buffer);
  }

  // The node drives itself: a picture at every tick while someone streams it.
  static void onTick(void* data, uint64_t) {
    auto* self = static_cast<Parts*>(data);
    if (self->streaming) pw_stream_trigger_process(self->stream);
  }
};

namespace {

// The listener keeps a pointer to this table, so it must outlive every stream. Events left null
// are not called.
const pw_stream_events kEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = PatternStream::Parts::onState;
  events.param_changed = PatternStream::Parts::onParam;
  events.process = PatternStream::Parts::onProcess;
  return events;
}();

}  // namespace

// parts_ is complete before the body runs, so a throw from here still runs ~Parts and releases
// what was set up.
PatternStream::PatternStream(int width, int height, int fps) : parts_(std::make_unique<Parts>()) {
  pw_init(nullptr, nullptr);
  Parts& p = *parts_;
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.loop = pw_thread_loop_new("pattern-stream", nullptr);
  if (!p.loop) throw std::runtime_error("no PipeWire loop");
  p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
  if (!p.context || pw_thread_loop_start(p.loop) < 0) throw std::runtime_error("no PipeWire context");
  // The loop's thread is running now, so PipeWire calls need its lock. It can't dispatch events
  // until the wait below releases the lock.
  pw_thread_loop_lock(p.loop);
  p.core = pw_context_connect(p.context, nullptr, 0);
  if (!p.core) {
    // Must come before the throw: ~Parts joins the loop's thread, which may itself need the lock
    // to finish.
    pw_thread_loop_unlock(p.loop);
    throw std::runtime_error("no PipeWire server");
  }
  p.stream = pw_stream_new(p.core, "ombrel-test-pattern",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
  pw_stream_add_listener(p.stream, &p.listener, &kEvents, &p);
  uint8_t bytes[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_rectangle size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  // A frame rate of 0/1 means variable; the real limit is the maximum rate, from 1 up to fps.
  spa_fraction variable{0, 1}, rate{static_cast<uint32_t>(fps), 1}, slowest{1, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &rate)));
  // DRIVER makes this node start its own cycles, which onTick relies on. MAP_BUFFERS maps the
  // memory, so onProcess finds a pointer in d.data.
  int connected = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params, 1);
  p.timer = pw_loop_add_timer(pw_thread_loop_get_loop(p.loop), Parts::onTick, &p);
  // A first expiry of zero would disarm the timer, hence 1 ns. At 30 fps the interval is 33333333
  // ns; fps must be at least 2, as the nanoseconds field has to stay below one second.
  timespec start{0, 1}, interval{0, 1'000'000'000L / fps};
  pw_loop_update_timer(pw_thread_loop_get_loop(p.loop), p.timer, &start, &interval, false);
  // The node's id comes once the server has it.
  while (connected >= 0 && p.node == SPA_ID_INVALID && p.error.empty())
    if (pw_thread_loop_timed_wait(p.loop, 20) != 0) break;
  // Each signal from onState makes the wait check again, and 20 seconds without one end it. The
  // outcome is copied under the lock because the loop's thread writes these fields.
  const bool ready = connected >= 0 && p.node != SPA_ID_INVALID;
  const std::string why = connected < 0 ? spa_strerror(connected) : p.error.empty() ? "no node" : p.error;
  pw_thread_loop_unlock(p.loop);
  if (!ready) throw std::runtime_error("the pattern stream did not start: " + why);
}

PatternStream::~PatternStream() = default;

uint32_t PatternStream::node() const { return parts_->node; }

}  // namespace ombrel::testing
