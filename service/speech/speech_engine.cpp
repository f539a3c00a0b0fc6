/*
 * Lends out a bounded pool of recognizer decoders as shared_ptr leases that return themselves.
 * acquire takes an idle decoder, builds one while count_ is below kMaxDecoders, or queues the
 * caller's callback under a ticket. Dropping the last reference to a lease stops the decoder and
 * passes it to release, which serves the oldest waiter first, then refills idle_, and otherwise
 * frees it. count_ covers idle, leased and still-building decoders; lock_ guards it together with
 * idle_ and waiters_.
 */
#include "speech_engine.hpp"

#include <algorithm>
#include <cctype>

#include "common/log.hpp"
#include "platform/freed_memory.hpp"
#include "service/speech/decoder_thread.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

namespace {

// "en", "en-US", "en_us" → "en-US"; none for anything else.
std::optional<std::string> supportedEquivalent(const std::string& identifier) {
  std::string text = identifier;
  std::replace(text.begin(), text.end(), '_', '-');
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text == "en" || text == "en-us") return "en-US";
  return std::nullopt;
}

std::unique_ptr<SphinxDecoder> makeDecoder(const SphinxModel& model) {
  // Allocated once and never deleted, so static destruction at exit does not tear it down.
  static auto* maker = new DecoderThread("ombrel.sphinx");
  return maker->run([&] { return std::make_unique<SphinxDecoder>(model); });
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
  auto decoder = makeDecoder(model_);
  {
    std::lock_guard guard(lock_);
    idle_.push_back(std::move(decoder));
    ++count_;
    ready_ = true;
  }
}

size_t SpeechEngine::decoders() const {
  std::lock_guard guard(lock_);
  return count_;
}

std::shared_ptr<SphinxDecoder> SpeechEngine::acquire(Grant later, uint64_t& ticket) {
  std::unique_ptr<SphinxDecoder> decoder;
  {
    std::lock_guard guard(lock_);
    if (!idle_.empty()) {
      decoder = std::move(idle_.back());
      idle_.pop_back();
      return lease(std::move(decoder));
    }
    if (count_ >= kMaxDecoders) {
      ticket = ++lastTicket_;
      waiters_.push_back({ticket, std::move(later)});
      return nullptr;
    }
    // Takes the place before the lock is dropped, so two callers arriving at kMaxDecoders - 1
    // cannot both build; a failed build gives it back below.
    ++count_;
  }
  try {
    decoder = makeDecoder(model_);
  } catch (...) {
    std::lock_guard guard(lock_);
    --count_;
    throw;
  }
  return lease(std::move(decoder));
}

void SpeechEngine::withdraw(uint64_t ticket) {
  std::lock_guard guard(lock_);
  std::erase_if(waiters_, [ticket](const Waiter& waiter) { return waiter.ticket == ticket; });
}

std::shared_ptr<SphinxDecoder> SpeechEngine::lease(std::unique_ptr<SphinxDecoder> decoder) {
  // Weak, so an outstanding lease does not keep the engine alive; if the engine is gone by then,
  // owned destroys the decoder.
  std::weak_ptr<SpeechEngine> weak = weak_from_this();
  return std::shared_ptr<SphinxDecoder>(decoder.release(), [weak](SphinxDecoder* released) {
    std::unique_ptr<SphinxDecoder> owned(released);
    owned->stop();
    if (auto engine = weak.lock()) engine->release(std::move(owned));
  });
}

void SpeechEngine::release(std::unique_ptr<SphinxDecoder> decoder) {
  std::optional<Waiter> next;
  bool freed = false;
  {
    std::lock_guard guard(lock_);
    if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
    } else if (idle_.size() < kIdleDecoders) {
      idle_.push_back(std::move(decoder));
    } else {
      --count_;
      freed = true;
    }
  }
  if (next) {
    // The decoder goes straight to the waiter, so count_ stays unchanged. lock_ must not be held
    // here: a waiter that drops the lease at once re-enters release.
    next->grant(lease(std::move(decoder)));
    return;
  }
  if (!freed) return;
  decoder.reset();
  // A decoder is many blocks, some in the heaps of the threads that decoded
  // with it: without this most of it stays with the process.
  platform::giveBackFreedMemory();
}

}  // namespace ombrel::speech
