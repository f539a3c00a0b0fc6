#include "local_model_utterance.hpp"

#include <chrono>
#include <cstdio>

#include "common/log.hpp"
#include "service/speech/child_program.hpp"
#include "service/speech/pcm.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/system_utterance.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;

std::shared_ptr<LocalModelUtterance> LocalModelUtterance::start(uint32_t id, DesktopSpeechModel model, double sampleRate,
                                                                int channels, std::string locale,
                                                                std::shared_ptr<SpeechEngine> appleEngine,
                                                                std::shared_ptr<DesktopSpeechCatalog> catalog,
                                                                UpdateCallback onUpdate) {
  requireAcceptableFormat(sampleRate, channels);
  auto utterance = std::make_shared<LocalModelUtterance>(id, std::move(model), sampleRate, channels, std::move(locale),
                                                         std::move(catalog), std::move(onUpdate));
  if (appleEngine && appleEngine->ready()) {
    std::weak_ptr<LocalModelUtterance> weak = utterance;
    try {
      auto preview = Utterance::start(id, appleEngine, sampleRate, channels, [weak](const UtteranceUpdate& update) {
        if (auto self = weak.lock()) self->handlePreview(update);
      });
      std::lock_guard guard(utterance->lock_);
      utterance->preview_ = std::move(preview);
    } catch (const std::exception&) {
      // No live text then; the model still gives the final one.
    }
  }
  return utterance;
}

LocalModelUtterance::LocalModelUtterance(uint32_t id, DesktopSpeechModel model, double sampleRate, int channels,
                                         std::string locale, std::shared_ptr<DesktopSpeechCatalog> catalog,
                                         UpdateCallback onUpdate)
    : id_(id),
      model_(std::move(model)),
      sampleRate_(sampleRate),
      channels_(channels),
      locale_(std::move(locale)),
      catalog_(std::move(catalog)),
      gate_(std::move(onUpdate)) {}

bool LocalModelUtterance::isCancelled() {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void LocalModelUtterance::handlePreview(const UtteranceUpdate& update) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || cancelled_) return;
    previewText_ = join(update.final, update.volatileText);
  }
  if (!update.done) gate_.deliver(update);
}

void LocalModelUtterance::feed(std::span<const uint8_t> audio) {
  std::shared_ptr<SpeechUtterance> preview;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    appendMono(audio, channels_, samples_, kMaxSamples);
    preview = preview_;
  }
  if (preview) preview->feed(audio);
}

asio::awaitable<void> LocalModelUtterance::finish() {
  std::vector<float> samples;
  std::shared_ptr<SpeechUtterance> preview;
  std::string previewText;
  {
    std::lock_guard guard(lock_);
    if (!closed_) {
      closed_ = true;
      samples = std::move(samples_);
      samples_.clear();
      preview = std::move(preview_);
      previewText = previewText_;
    }
  }
  if (preview) co_await preview->cancel();
  if (isCancelled()) co_return;
  if (sampleRate_ != kRecognizerRate) samples = resample(samples, sampleRate_, kRecognizerRate);
  if (samples.size() < kMinSamples) {
    gate_.deliver({previewText, "", true});
    co_return;
  }
  auto began = std::chrono::steady_clock::now();
  std::optional<std::string> text;
  std::optional<std::string> failure;
  // Off the worker threads: recordings of several utterances wait for each
  // other at the model. One cancelled meanwhile is dropped when its turn comes.
  auto self = shared_from_this();
  std::function<bool()> transcription = [self, &samples, &text, &failure] {
    try {
      text = self->catalog_->transcribeLoaded(samples, self->locale_, [self] { return self->isCancelled(); });
    } catch (const std::exception& error) {
      failure = error.what();
    }
    return true;
  };
  co_await offThread<bool>(std::move(transcription));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (failure) {
    log("utterance " + std::to_string(id_) + ": " + model_.name + " failed (" + *failure + "); falling back to live preview");
    gate_.deliver({previewText, "", true});
    co_return;
  }
  if (!text) {
    gate_.deliver({previewText, "", true});
    co_return;
  }
  char line[160];
  std::snprintf(line, sizeof line, " transcribed %.1f s in %.2f s (%zu chars)",
                static_cast<double>(samples.size()) / kRecognizerRate, took, text->size());
  log("utterance " + std::to_string(id_) + ": " + model_.name + line);
  gate_.deliver({*text, "", true});
}

asio::awaitable<void> LocalModelUtterance::cancel() {
  std::shared_ptr<SpeechUtterance> preview;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    cancelled_ = true;
    samples_.clear();
    samples_.shrink_to_fit();
    preview = std::move(preview_);
  }
  gate_.close();
  if (preview) co_await preview->cancel();
}

}  // namespace ombrel::speech
