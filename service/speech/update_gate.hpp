#pragma once
// Hands an utterance's updates (and errors) to its caller until the
// utterance is cancelled. Once `close` has returned no update is being delivered and none
// will be: an update under way when it is called is waited for. The caller's
// callback runs under the gate's own lock, so it must not cancel the same
// utterance (the service core's callbacks only queue a frame).
#include <mutex>

#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

class UpdateGate {
 public:
  explicit UpdateGate(UpdateCallback onUpdate) : onUpdate_(std::move(onUpdate)) {}
  UpdateGate(const UpdateGate&) = delete;
  UpdateGate& operator=(const UpdateGate&) = delete;

  // False when the gate is closed and the update was dropped.
  bool deliver(const UtteranceUpdate& update) {
    return pass([&] {
      if (onUpdate_) onUpdate_(update);
    });
  }
  // Runs `report` (an error for the caller, say) unless the gate is closed.
  template <class Report>
  bool pass(Report&& report) {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    report();
    return true;
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
  }

 private:
  std::mutex lock_;
  bool closed_ = false;
  const UpdateCallback onUpdate_;
};

}  // namespace ombrel::speech
