#pragma once
// One connection to the PulseAudio sound server on a threaded main loop of its
// own, with blocking helpers for the few requests the virtual microphone
// makes. Never starts a server (no autospawn).
#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::speech {

class SoundServer {
 public:
  // Connects; nullptr and `error` (a PulseAudio error code) on failure.
  static std::unique_ptr<SoundServer> connect(int* error);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Every request below takes the loop's lock itself; `Locked` ones expect it held.
  void lockLoop() { pa_threaded_mainloop_lock(loop_); }
  void unlockLoop() { pa_threaded_mainloop_unlock(loop_); }

  struct Module {
    uint32_t index;
    std::string name;
    std::string argument;
  };
  // The module's index, or nullopt with `error` set.
  std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument, int* error);
  bool unloadModule(uint32_t index);
  std::vector<Module> modules();
  // Index of the source of that name; nullopt when there is none.
  std::optional<uint32_t> sourceIndex(const std::string& name);
  // The source is running (something records from it).
  bool sourceRunning(uint32_t index);

  // A playback stream of mono 32-bit floats at `rate` into the sink `sink`,
  // with room for a quarter second of audio ahead. False with `error` on failure.
  bool openPlayback(const std::string& sink, uint32_t rate, int* error);
  void closePlaybackLocked();
  bool hasPlaybackLocked() const { return stream_ != nullptr; }
  size_t writableLocked();
  void writeLocked(const float* samples, size_t count);
  void flushLocked();
  // Everything written has been played (true without a stream). The first
  // call after a write asks the server to report when its buffer runs empty;
  // write nothing more until this returns true.
  bool playedLocked();

  // The connection broke after it was made (server gone or restarted).
  bool lost() const { return lost_.load(); }
  // Called (on the loop's thread) when the connection breaks.
  std::function<void()> onLost;

 private:
  SoundServer() = default;
  void waitLocked(pa_operation* operation);
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_operation* drain_ = nullptr;
  void dropDrainLocked();
  bool ready_ = false;
  std::atomic<bool> lost_{false};
};

}  // namespace ombrel::speech
