#pragma once
// One utterance of a loaded on-device model: the audio is kept as mono floats
// (at most kMaxSamples at the incoming rate, the rest is dropped) while the
// system recognizer, when ready, shows live text; at the end the model
// transcribes the whole recording, and its text is the final one. Without a
// text from the model the live preview's last text is. After a cancel nothing
// more reaches the caller, and a recording still waiting for the model is
// dropped untranscribed (one already with the model runs to its end).
#include <memory>
#include <mutex>
#include <vector>

#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_models.hpp"
#include "service/speech/speech_utterance.hpp"
#include "service/speech/update_gate.hpp"

namespace ombrel::speech {

class DesktopSpeechCatalog;

class LocalModelUtterance : public SpeechUtterance, public std::enable_shared_from_this<LocalModelUtterance> {
 public:
  static constexpr size_t kMaxSamples = 4'800'000;  // 300 s at 16 kHz, 19.2 MB
  static constexpr size_t kMinSamples = 1'600;       // 0.1 s at 16 kHz

  // Throws SpeechError for unsupported audio.
  static std::shared_ptr<LocalModelUtterance> start(uint32_t id, DesktopSpeechModel model, double sampleRate, int channels,
                                                    std::string locale, std::shared_ptr<SpeechEngine> appleEngine,
                                                    std::shared_ptr<DesktopSpeechCatalog> catalog, UpdateCallback onUpdate);

  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override;
  boost::asio::awaitable<void> finish() override;
  boost::asio::awaitable<void> cancel() override;

  LocalModelUtterance(uint32_t id, DesktopSpeechModel model, double sampleRate, int channels, std::string locale,
                      std::shared_ptr<DesktopSpeechCatalog> catalog, UpdateCallback onUpdate);
  void handlePreview(const UtteranceUpdate& update);

 private:
  bool isCancelled();
  const uint32_t id_;
  const DesktopSpeechModel model_;
  const double sampleRate_;
  const int channels_;
  const std::string locale_;
  const std::shared_ptr<DesktopSpeechCatalog> catalog_;
  UpdateGate gate_;

  std::mutex lock_;
  std::vector<float> samples_;
  std::shared_ptr<SpeechUtterance> preview_;
  std::string previewText_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace ombrel::speech
