#pragma once
// The system speech recognizer of one locale: pocketsphinx with Debian's
// US-English model. Made once at start-up, ready once its model has loaded.
// Each utterance decodes with a decoder of its own, and each decoder holds a
// whole copy of the model (about 90 MB with the general language model): at
// most kMaxDecoders exist at once, and an utterance that finds them all in
// use gets one when another utterance lets its own go. One decoder is kept
// for the next utterance; the others are freed when they are let go, and the
// memory they held goes back to the system.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/speech/sphinx_decoder.hpp"

namespace ombrel::speech {

class SpeechEngine : public std::enable_shared_from_this<SpeechEngine> {
 public:
  static constexpr size_t kMaxDecoders = 4;
  static constexpr size_t kIdleDecoders = 1;

  // Hands over a decoder that was waited for.
  using Grant = std::function<void(std::shared_ptr<SphinxDecoder>)>;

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

  // A decoder of its own for one utterance, back with the engine when
  // released: an idle one, or a new one while fewer than kMaxDecoders exist
  // (throws std::runtime_error when it does not load). When all are in use:
  // none, and `later` gets the next one let go (called on the releasing
  // thread), unless `withdraw` with `ticket` came first.
  std::shared_ptr<SphinxDecoder> acquire(Grant later, uint64_t& ticket);
  void withdraw(uint64_t ticket);

  // How many decoders exist, in use or idle (for tests).
  size_t decoders() const;

 private:
  std::shared_ptr<SphinxDecoder> lease(std::unique_ptr<SphinxDecoder> decoder);
  void release(std::unique_ptr<SphinxDecoder> decoder);

  struct Waiter {
    uint64_t ticket;
    Grant grant;
  };

  std::string locale_;
  SphinxModel model_;
  mutable std::mutex lock_;
  bool ready_ = false;
  std::vector<std::unique_ptr<SphinxDecoder>> idle_;
  size_t count_ = 0;  // in use and idle
  std::deque<Waiter> waiters_;
  uint64_t lastTicket_ = 0;
};

}  // namespace ombrel::speech
