#pragma once
// One utterance recognised live by the system recognizer: audio is mixed to
// mono, resampled to 16 kHz and decoded on the utterance's own serial queue;
// each new hypothesis is tentative text, and a pause the voice detector hears
// commits the segment before it, as the decoder reads its audio again in one
// pass (SphinxDecoder::end). A cancel stops it at any moment, while it
// finishes a backlog too: the audio still waiting is skipped, the decoder
// goes back to the engine (once the slice or the reading under way is done)
// and no update follows. When the engine's decoders are all in use, the audio
// waits (within the same cap) for the next one to come free, and a finish
// waits for it too.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime.hpp"
#include "service/speech/pcm.hpp"
#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_utterance.hpp"
#include "service/speech/update_gate.hpp"

namespace ombrel::speech {

class Utterance : public SpeechUtterance, public std::enable_shared_from_this<Utterance> {
 public:
  // Audio waiting to be decoded is capped at this many seconds; pieces beyond
  // it are dropped (decoding runs far faster than real time, so only a stalled
  // machine reaches it).
  static constexpr double kMaxQueuedSeconds = 30;

  // Throws SpeechError for a rate outside 8000-48000 Hz or a channel count
  // other than 1 or 2, std::runtime_error when no decoder can be made.
  static std::shared_ptr<Utterance> start(uint32_t id, std::shared_ptr<SpeechEngine> engine, double sampleRate,
                                          int channels, UpdateCallback onUpdate);

  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override;
  boost::asio::awaitable<void> finish() override;
  boost::asio::awaitable<void> cancel() override;

  Utterance(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate, std::shared_ptr<SpeechEngine> engine);
  ~Utterance() override;

 private:
  void decode(std::vector<float> mono);
  void decodePiece(std::vector<float> mono);
  void granted(std::shared_ptr<SphinxDecoder> decoder);
  bool isCancelled();
  boost::asio::awaitable<UtteranceUpdate> endOnQueue();
  boost::asio::awaitable<void> releaseOnQueue();

  const uint32_t id_;
  const double sampleRate_;
  const int channels_;
  UpdateGate gate_;
  const std::shared_ptr<SpeechEngine> engine_;
  platform::SerialQueue queue_;
  // Touched only on queue_ (and by `start` before the utterance is shared).
  std::shared_ptr<SphinxDecoder> decoder_;
  // Waiting for a decoder: the engine's ticket (0: none), the audio that came
  // meanwhile, and what wakes a finish that waits too.
  std::atomic<uint64_t> ticket_{0};
  std::vector<std::vector<float>> pending_;
  boost::asio::steady_timer decoderCame_;
  Resampler resampler_;
  bool heardSpeech_ = false;
  std::string lastHypothesis_;
  std::atomic<size_t> queuedSamples_{0};
  bool droppedNoted_ = false;

  std::mutex lock_;
  std::string finalText_;
  std::string volatileText_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace ombrel::speech
