#pragma once
// The virtual microphone "Ombrel Quest Microphone" that an outside dictation
// program records from. On PulseAudio it is a null sink that the headset's
// audio is played into, and a remap source over that sink's monitor that
// every program sees as an input device. Both carry the owner's process id in
// their names (dev.brevant.ombrel.quest-microphone.<pid>), so a later run can
// remove what a crashed one left behind.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::speech {

class QuestMicrophone {
 public:
  static constexpr const char* kName = "Ombrel Quest Microphone";
  static constexpr const char* kUidPrefix = "dev.brevant.ombrel.quest-microphone.";

  class Failure : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    static Failure soundServer(const std::string& step, int status);
    static Failure format(const std::string& detail);
    static Failure permissionDenied();
  };

  static QuestMicrophone& shared();
  // The source name of this process's device.
  static std::string sourceName();

  // Prepares the device for an utterance of that format; true when this call
  // created the device. Throws Failure.
  bool begin(double sampleRate, int channels);
  // Queues 16-bit little-endian interleaved PCM (mixed down to mono floats).
  void feed(std::span<const uint8_t> data);
  // Queues that much silence.
  void feedSilence(double seconds);
  // Starts playing what was and will be queued. Throws Failure.
  void play();
  // Stops playback; the device closes 15 s later unless begun again.
  void end();
  // Some program records from the device.
  bool isBeingRecorded();
  // Removes devices whose owner process is gone; true when it removed one.
  static bool sweepOnce();

  // Guards everything below; `closeLocked` expects it held.
  std::mutex lock;
  void closeLocked();
  // Everything queued has been played into the device (true when closed).
  bool playedLocked();
  // The device's source index (0 when closed) and the queued buffers not yet
  // handed to the sound server; read under `lock`.
  uint32_t device = 0;
  int pendingBuffers = 0;

  // How long `end` keeps the device open (tests shorten it).
  std::chrono::milliseconds closeDelay{15000};

 private:
  QuestMicrophone() = default;
  struct Server;
  void openLocked(double sampleRate);
  void connectPlayerLocked(double sampleRate);
  void scheduleLocked(std::vector<float> samples);
  void pumpLocked();

  std::unique_ptr<Server> server_;
  double rate_ = 0;
  int channels_ = 1;
  bool playing_ = false;
  uint64_t playGeneration_ = 0;
  uint64_t uses_ = 0;
  bool needsReset_ = false;
  bool registeredExit_ = false;
  struct Buffer {
    std::vector<float> samples;
    size_t offset = 0;
  };
  std::deque<Buffer> queue_;
};

}  // namespace ombrel::speech
