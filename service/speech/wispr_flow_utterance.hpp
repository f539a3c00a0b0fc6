#pragma once
// One headset utterance dictated through Wispr Flow: the audio is played into
// the virtual microphone that Wispr Flow is told to record, and the text it
// pastes at the end is caught by the paste sink. A local utterance runs beside
// it as the live preview (its interim text reaches the headset) and becomes
// the result when Wispr Flow gives none. One at a time per process.
//
// However it ends (its finish, a cancel at any moment of it, or both at
// once), hands-free dictation is stopped at most once, with the paste sink
// armed before, and everything the utterance holds (the busy flag, the
// microphone, the paste sink with the keyboard focus and the clipboard) is
// released once, after the last wait for Wispr Flow's paste. A cancel waits
// for the setup to end, then, while Wispr Flow dictates, stops it and takes
// its paste for at most 1 s before it releases; a finish that a cancel cut
// short leaves the release to the cancel.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/speech/cancellable_task.hpp"
#include "service/speech/speech_utterance.hpp"
#include "service/speech/update_gate.hpp"

namespace ombrel::speech {

class WisprFlowUtterance : public SpeechUtterance, public std::enable_shared_from_this<WisprFlowUtterance> {
 public:
  using ShadowStarter = std::function<boost::asio::awaitable<std::shared_ptr<SpeechUtterance>>(UpdateCallback)>;

  // None when Wispr Flow is not installed or busy with another utterance.
  static boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> start(uint32_t id, double sampleRate, int channels,
                                                                        UpdateCallback onUpdate, ErrorCallback onError,
                                                                        ShadowStarter shadow);
  // A Wispr Flow utterance is between its start and its release.
  static bool busy();
  // For a stop of the service: no Wispr Flow utterance starts any more, and
  // the one under way ends as a cancel ends it (hands-free dictation
  // stopped, its paste taken for at most 1 s, everything given back).
  static boost::asio::awaitable<void> endForStop();

  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override;
  boost::asio::awaitable<void> finish() override;
  boost::asio::awaitable<void> cancel() override;

  WisprFlowUtterance(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate, ErrorCallback onError);

 private:
  enum class Phase { listening = 0, finishing = 1, shadowed = 2, over = 3 };

  boost::asio::awaitable<void> setupWispr(std::shared_ptr<CancellableTask> task);
  boost::asio::awaitable<bool> waitForMicCapture(CancellableTask& task, double timeout);
  boost::asio::awaitable<void> fallBack(std::optional<std::string> reason);
  // Sends "stop-hands-free" (arming the paste sink first, without the
  // command override), or waits for the one already under way.
  boost::asio::awaitable<void> stopHandsFree();
  void failSetup(const std::string& reason);
  void releaseOnce();
  void shadowed(const UtteranceUpdate& update);
  bool stopped(const CancellableTask& task);
  void logLine(const std::string& text) const;

  const uint32_t id_;
  const double sampleRate_;
  const int channels_;
  // Nothing reaches the caller once a cancel has begun.
  UpdateGate gate_;
  const ErrorCallback onError_;

  std::mutex lock_;
  Phase phase_ = Phase::listening;
  std::shared_ptr<SpeechUtterance> shadow_;
  std::string preview_;
  std::vector<std::vector<uint8_t>> pendingPcm_;
  bool micReady_ = false;
  bool wisprActive_ = false;
  std::optional<std::string> wisprFailedReason_;
  std::shared_ptr<CancellableTask> setupTask_;
  std::shared_ptr<CancellableTask> stopTask_;
  // The command override's output for the stop, once the stop has ended.
  std::shared_ptr<std::string> stopOutput_ = std::make_shared<std::string>();
  bool released_ = false;
};

}  // namespace ombrel::speech
