#include "speech_engine.hpp"

#include <algorithm>
#include <cctype>

#include "common/log.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

namespace {

constexpr size_t kIdleDecoders = 4;

// "en", "en-US", "en_us" → "en-US"; none for anything else.
std::optional<std::string> supportedEquivalent(const std::string& identifier) {
  std::string text = identifier;
  std::replace(text.begin(), text.end(), '_', '-');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "en" || text == "en-us") return "en-US";
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SpeechEngine> SpeechEngine::make(const std::string& localeIdentifier) {
  auto model = SphinxModel::systemModel();
  if (!model) throw SpeechError::unavailable();
  auto locale = supportedEquivalent(localeIdentifier);
  if (!locale) throw SpeechError::unsupportedLocale(localeIdentifier);
  return std::make_shared<SpeechEngine>(*locale, std::move(*model));
}

void SpeechEngine::prepare() {
  auto decoder = std::make_unique<SphinxDecoder>(model_);
  {
    std::lock_guard guard(lock_);
    idle_.push_back(std::move(decoder));
    ready_ = true;
  }
}

std::shared_ptr<SphinxDecoder> SpeechEngine::acquire() {
  std::unique_ptr<SphinxDecoder> decoder;
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      decoder = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!decoder) decoder = std::make_unique<SphinxDecoder>(model_);
  std::weak_ptr<SpeechEngine> weak = weak_from_this();
  return std::shared_ptr<SphinxDecoder>(decoder.release(), [weak](SphinxDecoder* released) {
    std::unique_ptr<SphinxDecoder> owned(released);
    owned->stop();
    if (auto engine = weak.lock()) {
      std::lock_guard guard(engine->lock_);
      if (engine->idle_.size() < kIdleDecoders) engine->idle_.push_back(std::move(owned));
    }
  });
}

}  // namespace ombrel::speech
