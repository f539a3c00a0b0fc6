#pragma once
// The system speech recognizer of one locale: pocketsphinx with Debian's
// US-English model. Made once at start-up, ready once its model has loaded;
// it keeps idle decoders so later utterances do not pay the model load.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/speech/sphinx_decoder.hpp"

namespace ombrel::speech {

class SpeechEngine : public std::enable_shared_from_this<SpeechEngine> {
 public:
  SpeechEngine(std::string locale, SphinxModel model) : locale_(std::move(locale)), model_(std::move(model)) {}
  // The engine for a locale: only US English is supported ("en", "en-US",
  // "en_US"). Throws SpeechError (unsupported locale, or no model installed).
  static std::shared_ptr<SpeechEngine> make(const std::string& localeIdentifier);
  // Loads the model once; throws std::runtime_error when it does not load.
  void prepare();

  const std::string& locale() const { return locale_; }
  bool ready() const {
    std::lock_guard guard(lock_);
    return ready_;
  }

  // A decoder of its own for one utterance, returned to the pool when released.
  std::shared_ptr<SphinxDecoder> acquire();

 private:
  std::string locale_;
  SphinxModel model_;
  mutable std::mutex lock_;
  bool ready_ = false;
  std::vector<std::unique_ptr<SphinxDecoder>> idle_;
};

}  // namespace ombrel::speech
