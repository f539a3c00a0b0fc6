#include "system_utterance.hpp"

#include "common/log.hpp"
#include "service/speech/queue_await.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;

namespace {
constexpr size_t kSlice = 1600;  // 100 ms at 16 kHz
}  // namespace

std::shared_ptr<Utterance> Utterance::start(uint32_t id, std::shared_ptr<SpeechEngine> engine, double sampleRate,
                                            int channels, UpdateCallback onUpdate) {
  requireAcceptableFormat(sampleRate, channels);
  if (!engine) throw SpeechError::unavailable();
  auto utterance = std::make_shared<Utterance>(id, sampleRate, channels, std::move(onUpdate), engine);
  std::weak_ptr<Utterance> weak = utterance;
  uint64_t ticket = 0;
  auto decoder = engine->acquire(
      [weak](std::shared_ptr<SphinxDecoder> decoder) {
        // One that is gone lets it go again at once.
        if (auto self = weak.lock())
          asio::post(self->queue_, [self, decoder = std::move(decoder)]() mutable { self->granted(std::move(decoder)); });
      },
      ticket);
  if (decoder) {
    decoder->start();
    utterance->decoder_ = std::move(decoder);
  } else {
    utterance->ticket_ = ticket;
  }
  return utterance;
}

Utterance::Utterance(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate,
                     std::shared_ptr<SpeechEngine> engine)
    : id_(id),
      sampleRate_(sampleRate),
      channels_(channels),
      gate_(std::move(onUpdate)),
      engine_(std::move(engine)),
      queue_(platform::makeQueue("ombrel.speech.utterance")),
      decoderCame_(queue_),
      resampler_(sampleRate, kRecognizerRate) {}

Utterance::~Utterance() {
  if (uint64_t ticket = ticket_.load()) engine_->withdraw(ticket);
}

void Utterance::feed(std::span<const uint8_t> audio) {
  if (audio.size() < 2 * static_cast<size_t>(channels_)) return;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
  }
  std::vector<float> mono;
  appendMono(audio, channels_, mono, SIZE_MAX);
  size_t cap = static_cast<size_t>(kMaxQueuedSeconds * sampleRate_);
  if (queuedSamples_.load() + mono.size() > cap) {
    if (!droppedNoted_) {
      droppedNoted_ = true;
      log("utterance " + std::to_string(id_) + ": recognizer behind, dropping audio");
    }
    return;
  }
  queuedSamples_ += mono.size();
  asio::post(queue_, [self = shared_from_this(), mono = std::move(mono)]() mutable { self->decode(std::move(mono)); });
}

bool Utterance::isCancelled() {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void Utterance::decode(std::vector<float> mono) {
  // Until a decoder comes, the audio waits (counted against the cap).
  if (!decoder_ && !isCancelled()) {
    pending_.push_back(std::move(mono));
    return;
  }
  decodePiece(std::move(mono));
}

void Utterance::granted(std::shared_ptr<SphinxDecoder> decoder) {
  auto waiting = std::move(pending_);
  pending_.clear();
  if (!isCancelled()) {
    decoder->start();
    decoder_ = std::move(decoder);
  }
  // (After a cancel the decoder goes back at once, the audio unheard.)
  for (auto& piece : waiting) decodePiece(std::move(piece));
  decoderCame_.cancel();
}

void Utterance::decodePiece(std::vector<float> mono) {
  queuedSamples_ -= mono.size();
  if (!decoder_ || isCancelled()) return;
  auto samples = toInt16(resampler_.process(mono));
  // In slices of 100 ms, so that a cancel stops a long piece soon.
  std::string hypothesis = lastHypothesis_;
  for (size_t at = 0; at < samples.size(); at += kSlice) {
    if (at > 0 && isCancelled()) return;
    hypothesis = decoder_->process(std::span<const int16_t>(samples).subspan(at, std::min(kSlice, samples.size() - at)));
  }
  if (samples.empty()) hypothesis = decoder_->process({});
  bool speaking = decoder_->inSpeech();
  if (heardSpeech_ && !speaking) {
    // The voice detector heard a pause (half a second): what was said before
    // it is final, as the decoder ends it (read again while the decoder is
    // still learning the channel).
    std::string segment = decoder_->end();
    decoder_->start();
    lastHypothesis_.clear();
    heardSpeech_ = false;
    UtteranceUpdate update;
    {
      std::lock_guard guard(lock_);
      finalText_ = join(finalText_, segment);
      volatileText_.clear();
      update = {finalText_, "", false};
    }
    gate_.deliver(update);
    return;
  }
  heardSpeech_ = heardSpeech_ || speaking;
  if (hypothesis == lastHypothesis_) return;
  lastHypothesis_ = hypothesis;
  UtteranceUpdate update;
  {
    std::lock_guard guard(lock_);
    volatileText_ = hypothesis;
    update = {finalText_, hypothesis, false};
  }
  gate_.deliver(update);
}

asio::awaitable<void> Utterance::finish() {
  {
    std::lock_guard guard(lock_);
    if (closed_) co_return;
    closed_ = true;
  }
  // The last pieces are decoded first: the queue runs in order. (A member
  // coroutine rather than a capturing lambda: the caller's `self` keeps the
  // utterance alive while it runs.)
  auto self = shared_from_this();
  UtteranceUpdate last = co_await awaitOn(queue_, self->endOnQueue());
  gate_.deliver(last);  // not after a cancel
}

asio::awaitable<UtteranceUpdate> Utterance::endOnQueue() {
  // With every decoder in use, the end waits for one (a cancel ends the wait).
  while (!decoder_ && !isCancelled()) {
    decoderCame_.expires_at(asio::steady_timer::time_point::max());
    co_await decoderCame_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string segment;
  if (isCancelled()) {
    decoder_.reset();
  } else if (decoder_) {
    decoder_->process(toInt16(resampler_.process({}, true)));
    segment = decoder_->end();
    decoder_.reset();
  }
  std::lock_guard guard(lock_);
  // The decoder's final reading of the last segment replaces its tentative one.
  finalText_ = join(finalText_, segment.empty() ? volatileText_ : segment);
  volatileText_.clear();
  co_return UtteranceUpdate{finalText_, "", true};
}

asio::awaitable<void> Utterance::cancel() {
  {
    std::lock_guard guard(lock_);
    if (cancelled_) co_return;
    closed_ = true;
    cancelled_ = true;
  }
  // A finish under way ends without its update, an update being delivered
  // ends first, and the audio still queued is skipped; the decoder is back
  // with the engine when this returns (the slice or the final reading being
  // decoded ends first), so the next utterance has it.
  gate_.close();
  auto self = shared_from_this();
  co_await awaitOn(queue_, self->releaseOnQueue());
}

asio::awaitable<void> Utterance::releaseOnQueue() {
  // Cut off in the middle of speech, maybe: the next utterance starts afresh.
  if (decoder_) decoder_->restartStream();
  decoder_.reset();
  for (auto& piece : pending_) queuedSamples_ -= piece.size();
  pending_.clear();
  if (uint64_t ticket = ticket_.exchange(0)) engine_->withdraw(ticket);
  decoderCame_.cancel();
  co_return;
}

}  // namespace ombrel::speech
