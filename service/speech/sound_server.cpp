#include "service/speech/sound_server.hpp"

namespace ombrel::speech {

namespace {

struct Call {
  explicit Call(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool ok = false;
  uint32_t index = PA_INVALID_INDEX;
  bool running = false;
  std::vector<SoundServer::Module> modules;
};

}  // namespace

std::unique_ptr<SoundServer> SoundServer::connect(int* error) {
  std::unique_ptr<SoundServer> server(new SoundServer());
  server->loop_ = pa_threaded_mainloop_new();
  if (!server->loop_) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Ombrel");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "dev.brevant.ombrel");
  server->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(server->loop_), "Ombrel", properties);
  pa_proplist_free(properties);
  if (!server->context_) {
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  SoundServer* self = server.get();
  pa_context_set_state_callback(
      server->context_,
      [](pa_context* context, void* data) {
        auto* self = static_cast<SoundServer*>(data);
        auto state = pa_context_get_state(context);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->ready_ && !self->lost_.exchange(true)) {
          if (self->onLost) self->onLost();
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
      },
      self);
  if (pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    *error = pa_context_errno(server->context_);
    return nullptr;
  }
  pa_threaded_mainloop_lock(server->loop_);
  if (pa_threaded_mainloop_start(server->loop_) < 0) {
    pa_threaded_mainloop_unlock(server->loop_);
    *error = PA_ERR_INTERNAL;
    return nullptr;
  }
  while (true) {
    auto state = pa_context_get_state(server->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      *error = pa_context_errno(server->context_);
      pa_threaded_mainloop_unlock(server->loop_);
      return nullptr;
    }
    pa_threaded_mainloop_wait(server->loop_);
  }
  server->ready_ = true;
  pa_threaded_mainloop_unlock(server->loop_);
  return server;
}

SoundServer::~SoundServer() {
  if (loop_) {
    pa_threaded_mainloop_lock(loop_);
    closePlaybackLocked();
    ready_ = false;
    if (context_) pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void SoundServer::waitLocked(pa_operation* operation) {
  if (!operation) return;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && !lost_.load() &&
         PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
    pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(operation);
}

std::optional<uint32_t> SoundServer::loadModule(const std::string& name, const std::string& argument, int* error) {
  Call call(loop_);
  lockLoop();
  waitLocked(pa_context_load_module(
      context_, name.c_str(), argument.c_str(),
      [](pa_context*, uint32_t index, void* data) {
        auto* call = static_cast<Call*>(data);
        call->index = index;
        pa_threaded_mainloop_signal(call->loop, 0);
      },
      &call));
  if (call.index == PA_INVALID_INDEX) *error = pa_context_errno(context_);
  unlockLoop();
  if (call.index == PA_INVALID_INDEX) return std::nullopt;
  return call.index;
}

bool SoundServer::unloadModule(uint32_t index) {
  Call call(loop_);
  lockLoop();
  waitLocked(pa_context_unload_module(
      context_, index,
      [](pa_context*, int success, void* data) {
        auto* call = static_cast<Call*>(data);
        call->ok = success != 0;
        pa_threaded_mainloop_signal(call->loop, 0);
      },
      &call));
  unlockLoop();
  return call.ok;
}

std::vector<SoundServer::Module> SoundServer::modules() {
  Call call(loop_);
  lockLoop();
  waitLocked(pa_context_get_module_info_list(
      context_,
      [](pa_context*, const pa_module_info* info, int eol, void* data) {
        auto* call = static_cast<Call*>(data);
        if (eol) {
          pa_threaded_mainloop_signal(call->loop, 0);
          return;
        }
        call->modules.push_back({info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
      },
      &call));
  unlockLoop();
  return call.modules;
}

std::optional<uint32_t> SoundServer::sourceIndex(const std::string& name) {
  Call call(loop_);
  lockLoop();
  waitLocked(pa_context_get_source_info_by_name(
      context_, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* call = static_cast<Call*>(data);
        if (eol) {
          pa_threaded_mainloop_signal(call->loop, 0);
          return;
        }
        call->index = info->index;
      },
      &call));
  unlockLoop();
  if (call.index == PA_INVALID_INDEX) return std::nullopt;
  return call.index;
}

bool SoundServer::sourceRunning(uint32_t index) {
  Call call(loop_);
  lockLoop();
  waitLocked(pa_context_get_source_info_by_index(
      context_, index,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* call = static_cast<Call*>(data);
        if (eol) {
          pa_threaded_mainloop_signal(call->loop, 0);
          return;
        }
        call->running = info->state == PA_SOURCE_RUNNING;
      },
      &call));
  unlockLoop();
  return call.running;
}

bool SoundServer::openPlayback(const std::string& sink, uint32_t rate, int* error) {
  lockLoop();
  closePlaybackLocked();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
  stream_ = pa_stream_new(context_, "Ombrel dictation", &spec, nullptr);
  if (!stream_) {
    *error = pa_context_errno(context_);
    unlockLoop();
    return false;
  }
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); },
      loop_);
  // A quarter second of audio may wait in the server: whoever feeds the stream (our
  // pump, or the server's timer-driven sink) can run that late on a
  // busy machine without a gap of silence in the middle of the speech.
  // `playedLocked` tells when it has all been played.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(250'000, &spec));
  // Playback starts with the first frame and pauses when the queue runs dry,
  // so audio written after a gap is played, never skipped.
  attributes.prebuf = sizeof(float);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(stream_, sink.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
    *error = pa_context_errno(context_);
    closePlaybackLocked();
    unlockLoop();
    return false;
  }
  while (true) {
    auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      *error = pa_context_errno(context_);
      closePlaybackLocked();
      unlockLoop();
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  unlockLoop();
  return true;
}

void SoundServer::closePlaybackLocked() {
  dropDrainLocked();
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

size_t SoundServer::writableLocked() {
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
  size_t size = pa_stream_writable_size(stream_);
  return size == static_cast<size_t>(-1) ? 0 : size;
}

void SoundServer::writeLocked(const float* samples, size_t count) {
  if (!stream_ || count == 0) return;
  dropDrainLocked();
  pa_stream_write(stream_, samples, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void SoundServer::flushLocked() {
  dropDrainLocked();
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (auto* operation = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(operation);
}

void SoundServer::dropDrainLocked() {
  if (!drain_) return;
  if (pa_operation_get_state(drain_) == PA_OPERATION_RUNNING) pa_operation_cancel(drain_);
  pa_operation_unref(drain_);
  drain_ = nullptr;
}

bool SoundServer::playedLocked() {
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY || lost_.load()) return true;
  if (!drain_) {
    drain_ = pa_stream_drain(stream_, nullptr, nullptr);
    if (!drain_) return true;
  }
  return pa_operation_get_state(drain_) != PA_OPERATION_RUNNING;
}

}  // namespace ombrel::speech
