#pragma once
// One utterance streamed to the ElevenLabs realtime service. Audio goes out in
// slices of at most one second once 100 ms is buffered and the session is
// open; partial transcripts become tentative text, committed ones final text.
// A copy of the audio (up to 6 MiB) is kept so that, when the service fails,
// the on-device recognizer can take over with a replay of everything heard.
// All state lives on the utterance's serial queue.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "service/speech/scribe_socket.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

class ScribeUtterance : public SpeechUtterance, public std::enable_shared_from_this<ScribeUtterance> {
 public:
  using Fallback = std::function<boost::asio::awaitable<std::shared_ptr<SpeechUtterance>>()>;
  static constexpr size_t kMaxHeardBytes = 6 * 1024 * 1024;
  static constexpr const char* kPreviousText = "A software developer dictating in a terminal.";

  // Made listening; `begin` opens the session.
  ScribeUtterance(uint32_t id, SessionUrl url, std::string key, int sampleRate, UpdateCallback onUpdate,
                  ErrorCallback onError, Fallback fallback);
  void begin();

  uint32_t id() const override { return id_; }
  void feed(std::span<const uint8_t> audio) override;
  boost::asio::awaitable<void> finish() override;
  boost::asio::awaitable<void> cancel() override;

 private:
  enum class State { replaced, streaming, finishing, replacing, over };
  enum class Outcome { replaced, committed, bestGuess, over };
  struct Waiter;
  struct Replacement;
  struct Outbound {
    std::string text;
    std::optional<uint16_t> close;
  };

  bool active() const { return state_ == State::streaming || state_ == State::finishing; }
  boost::asio::awaitable<void> run();
  void received(std::vector<uint8_t> audio);
  void flush(bool commit);
  void send(std::span<const uint8_t> bytes, bool commit);
  void enqueue(Outbound item);
  boost::asio::awaitable<void> writeAll();
  void handle(const std::string& text);
  std::string describe(const boost::system::system_error& error) const;
  void fail(const std::string& reason);
  void resume(Outcome outcome);
  void closeSocket(uint16_t code);
  void startReplacement(const std::string& reason);
  boost::asio::awaitable<void> replace(std::shared_ptr<Replacement> task, std::string reason);
  boost::asio::awaitable<std::pair<Outcome, std::shared_ptr<Replacement>>> awaitOutcome();
  boost::asio::awaitable<UtteranceUpdate> conclude();
  boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> awaitReplacement(std::shared_ptr<Replacement> task);
  boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> cancelOnQueue();
  void log(const std::string& text) const;

  const uint32_t id_;
  const SessionUrl url_;
  const std::string key_;
  const int sampleRate_;
  const UpdateCallback onUpdate_;
  const ErrorCallback onError_;
  const Fallback fallback_;
  const std::chrono::steady_clock::time_point started_;
  platform::SerialQueue queue_;

  // Touched only on queue_.
  std::unique_ptr<ScribeSocket> socket_;
  State state_ = State::streaming;
  std::shared_ptr<SpeechUtterance> replacedBy_;
  bool connected_ = false;
  bool open_ = false;
  bool sentAudio_ = false;
  std::vector<uint8_t> unsent_;
  size_t fedBytes_ = 0;
  std::optional<std::vector<uint8_t>> heard_{std::in_place};
  std::string finalText_;
  std::string volatileText_;
  std::optional<std::chrono::steady_clock::time_point> finishedAt_;
  std::shared_ptr<Waiter> waiter_;
  std::shared_ptr<Replacement> replacement_;
  std::deque<Outbound> outbox_;
  bool writing_ = false;
  bool closing_ = false;
  boost::asio::steady_timer sessionTimer_;
  boost::asio::steady_timer commitTimer_;
};

}  // namespace ombrel::speech
