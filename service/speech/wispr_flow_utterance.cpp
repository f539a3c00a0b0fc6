#include "service/speech/wispr_flow_utterance.hpp"

#include <utf8proc.h>

#include <chrono>

#include "common/log.hpp"
#include "service/speech/child_program.hpp"
#include "service/speech/paste_sink.hpp"
#include "service/speech/quest_microphone.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/wispr_flow.hpp"
#include "service/speech/wispr_flow_health.hpp"

namespace ombrel::speech {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::mutex busyLock;
bool busyFlag = false;
// Under busyLock too: the utterance that holds the busy flag, once started,
// and whether the service stops.
std::weak_ptr<WisprFlowUtterance> busyHolder;
bool stopping = false;

constexpr const char* kNotInstalled = "Wispr Flow is not installed on this computer.";
constexpr const char* kNoText = "Wispr Flow returned no text";
constexpr const char* kGaveNoText =
    "Wispr Flow gave no text. Check that it is signed in and has Microphone permission on your computer.";

// User-perceived characters (grapheme clusters).
int64_t characterCount(const std::string& text) {
  int64_t count = 0;
  utf8proc_int32_t previous = -1, state = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t point;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &point);
    if (n <= 0) {
      n = 1;
      point = 0xFFFD;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, point, &state)) ++count;
    previous = point;
    at += n;
  }
  return count;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void armPasteSink() { PasteSink::shared().arm(true); }

// The body of an utterance's stop: its paste must find the sink armed.
asio::awaitable<void> sendStop(bool armSink, std::shared_ptr<std::string> output) {
  if (armSink) {
    co_await offThread<bool>([] {
      armPasteSink();
      return true;
    });
  }
  auto answer = co_await WisprFlow::sendAsyncOutput("stop-hands-free");
  *output = answer.second;
}

}  // namespace

bool WisprFlowUtterance::busy() {
  std::lock_guard guard(busyLock);
  return busyFlag;
}

WisprFlowUtterance::WisprFlowUtterance(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate,
                                       ErrorCallback onError)
    : id_(id), sampleRate_(sampleRate), channels_(channels), gate_(std::move(onUpdate)), onError_(std::move(onError)) {}

void WisprFlowUtterance::logLine(const std::string& text) const { log("utterance " + std::to_string(id_) + text); }

asio::awaitable<std::shared_ptr<SpeechUtterance>> WisprFlowUtterance::start(uint32_t id, double sampleRate, int channels,
                                                                            UpdateCallback onUpdate, ErrorCallback onError,
                                                                            ShadowStarter shadow) {
  if (!WisprFlow::installed()) {
    log("utterance " + std::to_string(id) + ": " + kNotInstalled);
    WisprFlowHealth::shared().recordFallback(kNotInstalled);
    co_return nullptr;
  }
  {
    std::lock_guard guard(busyLock);
    if (stopping) {
      log("utterance " + std::to_string(id) + ": no Wispr Flow dictation while the service stops");
      co_return nullptr;
    }
    if (busyFlag) {
      log("utterance " + std::to_string(id) + ": Wispr Flow is still finishing the previous dictation");
      co_return nullptr;
    }
    busyFlag = true;
  }
  auto utterance = std::make_shared<WisprFlowUtterance>(id, sampleRate, channels, std::move(onUpdate), std::move(onError));
  if (shadow) {
    std::weak_ptr<WisprFlowUtterance> weak = utterance;
    std::shared_ptr<SpeechUtterance> started;
    UpdateCallback handler = [weak](const UtteranceUpdate& update) {
      if (auto self = weak.lock()) self->shadowed(update);
    };
    try {
      started = co_await shadow(std::move(handler));
    } catch (const std::exception& error) {
      utterance->logLine(std::string(": no live preview beside Wispr Flow: ") + error.what());
    }
    std::lock_guard guard(utterance->lock_);
    utterance->shadow_ = started;
  }
  auto task = CancellableTask::start("wispr-flow-setup", [utterance](std::shared_ptr<CancellableTask> task) {
    return utterance->setupWispr(std::move(task));
  });
  {
    std::lock_guard guard(utterance->lock_);
    utterance->setupTask_ = task;
  }
  bool stopped;
  {
    std::lock_guard guard(busyLock);
    stopped = stopping;
    busyHolder = utterance;
  }
  // A stop that came meanwhile did not see it: it ends here, before its setup
  // has told Wispr Flow anything.
  if (stopped) {
    co_await utterance->cancel();
    co_return nullptr;
  }
  co_return utterance;
}

asio::awaitable<void> WisprFlowUtterance::endForStop() {
  std::shared_ptr<WisprFlowUtterance> holder;
  {
    std::lock_guard guard(busyLock);
    stopping = true;
    holder = busyHolder.lock();
  }
  if (holder) co_await holder->cancel();
}

void WisprFlowUtterance::shadowed(const UtteranceUpdate& update) {
  bool pass = false;
  {
    std::lock_guard guard(lock_);
    switch (phase_) {
      case Phase::listening:
      case Phase::finishing:
        preview_ = join(update.final, update.volatileText);
        pass = !update.done;
        break;
      case Phase::shadowed:
        if (update.done) phase_ = Phase::over;
        pass = true;
        break;
      case Phase::over:
        break;
    }
  }
  if (pass) gate_.deliver(update);
}

void WisprFlowUtterance::feed(std::span<const uint8_t> audio) {
  bool toMic = false;
  std::shared_ptr<SpeechUtterance> shadow;
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::listening) return;
    shadow = shadow_;
    if (wisprFailedReason_) {
    } else if (micReady_) {
      toMic = true;
    } else {
      pendingPcm_.emplace_back(audio.begin(), audio.end());
    }
  }
  if (toMic) QuestMicrophone::shared().feed(audio);
  if (shadow) shadow->feed(audio);
}

bool WisprFlowUtterance::stopped(const CancellableTask& task) {
  if (task.cancelled()) return true;
  std::lock_guard guard(lock_);
  return phase_ == Phase::over;
}

void WisprFlowUtterance::failSetup(const std::string& reason) {
  {
    std::lock_guard guard(lock_);
    wisprActive_ = false;
    wisprFailedReason_ = reason;
    pendingPcm_.clear();
  }
  logLine(": Wispr Flow setup failed: " + reason);
}

asio::awaitable<bool> WisprFlowUtterance::waitForMicCapture(CancellableTask& task, double timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  auto& microphone = QuestMicrophone::shared();
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) co_return microphone.isBeingRecorded();
    if (stopped(task)) co_return false;
    if (microphone.isBeingRecorded()) co_return true;
    co_await task.sleep(50ms);
  }
}

asio::awaitable<void> WisprFlowUtterance::setupWispr(std::shared_ptr<CancellableTask> task) {
  auto self = shared_from_this();
  bool override = WisprFlow::command().has_value();
  if (!override && !WisprFlow::running()) {
    logLine(": starting Wispr Flow");
    // Named before it is awaited: GCC 12 destroys a capturing temporary in a
    // co_await expression twice, which released the task a second time.
    std::function<bool()> cancelled = [task] { return task->cancelled(); };
    bool launched = co_await WisprFlow::launch(std::move(cancelled));
    // A launch cut short by a cancel is no failure; the cancel releases.
    if (stopped(*task)) co_return;
    if (!launched) {
      failSetup("Could not launch Wispr Flow on this computer.");
      co_return;
    }
  }
  // From here on, a setup that finds itself stopped just ends: only a cancel
  // stops it, and the cancel waits for it, stops Wispr Flow if it was started
  // and releases.
  if (stopped(*task)) co_return;
  bool newDevice = false;
  if (!override) {
    try {
      newDevice = QuestMicrophone::shared().begin(sampleRate_, channels_);
    } catch (const std::exception& error) {
      failSetup(error.what());
      co_return;
    }
    if (newDevice) co_await task->sleep(500ms);
  }
  if (stopped(*task)) co_return;
  std::string switchMic = WisprFlow::switchMicCommand();
  co_await WisprFlow::sendAsyncOutput(switchMic);
  co_await task->sleep(200ms);
  if (stopped(*task)) co_return;
  co_await WisprFlow::sendAsyncOutput("start-hands-free");
  {
    std::lock_guard guard(lock_);
    wisprActive_ = true;
  }
  if (override) {
    co_await task->sleep(250ms);
  } else if (!co_await waitForMicCapture(*task, 2.4)) {
    bool captured = false;
    if (newDevice && !stopped(*task)) {
      logLine(": retrying Wispr Flow switch-mic for newly created virtual mic");
      co_await WisprFlow::sendAsyncOutput("stop-hands-free");
      co_await task->sleep(250ms);
      co_await WisprFlow::sendAsyncOutput(switchMic);
      co_await task->sleep(200ms);
      co_await WisprFlow::sendAsyncOutput("start-hands-free");
      captured = co_await waitForMicCapture(*task, 2.4);
    }
    if (stopped(*task)) co_return;
    if (!captured) {
      logLine(std::string(": Wispr Flow did not open ") + QuestMicrophone::kName + "; will use local fallback");
      co_await WisprFlow::sendAsyncOutput("stop-hands-free");
      failSetup(
          "Wispr Flow did not open Ombrel Quest Microphone. Check that Wispr Flow is signed in and has Microphone "
          "permission.");
      co_return;
    }
  }
  if (stopped(*task)) co_return;
  std::vector<std::vector<uint8_t>> taken;
  {
    std::lock_guard guard(lock_);
    micReady_ = true;
    taken.swap(pendingPcm_);
  }
  if (override) co_return;  // the override records nothing from us
  auto& microphone = QuestMicrophone::shared();
  for (const auto& block : taken) microphone.feed(block);
  std::optional<std::string> playFailure;
  try {
    microphone.play();
  } catch (const std::exception& error) {
    playFailure = error.what();
  }
  if (playFailure) {
    co_await WisprFlow::sendAsyncOutput("stop-hands-free");
    failSetup("Could not play audio into Ombrel Quest Microphone: " + *playFailure);
  }
}

asio::awaitable<void> WisprFlowUtterance::stopHandsFree() {
  std::shared_ptr<CancellableTask> stop;
  {
    std::lock_guard guard(lock_);
    if (!stopTask_) {
      // The body never takes `lock_`: it may start at once.
      stopTask_ = CancellableTask::start(
          "wispr-flow-stop", [armSink = !WisprFlow::command().has_value(), output = stopOutput_](
                                 std::shared_ptr<CancellableTask>) { return sendStop(armSink, output); });
    }
    stop = stopTask_;
  }
  co_await stop->join();
}

void WisprFlowUtterance::releaseOnce() {
  {
    std::lock_guard guard(lock_);
    if (released_) return;
    released_ = true;
  }
  QuestMicrophone::shared().end();
  PasteSink::shared().disarm();
  {
    std::lock_guard guard(busyLock);
    busyFlag = false;
    busyHolder.reset();
  }
  DesktopSpeechCatalog::shared().announceNow();
}

asio::awaitable<void> WisprFlowUtterance::finish() {
  auto self = shared_from_this();
  std::shared_ptr<CancellableTask> setup;
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::listening) co_return;
    phase_ = Phase::finishing;
    setup = setupTask_;
  }
  auto endTime = std::chrono::steady_clock::now();
  if (setup) co_await setup->join();
  bool active;
  std::optional<std::string> reason;
  std::shared_ptr<SpeechUtterance> shadow;
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::finishing) co_return;
    active = wisprActive_;
    reason = wisprFailedReason_;
    shadow = shadow_;
  }
  if (!active) {
    releaseOnce();
    if (reason) WisprFlowHealth::shared().recordFallback(*reason);
    co_await fallBack(reason);
    co_return;
  }
  // From here on a cancel that came meanwhile ends the utterance: it stops
  // Wispr Flow, takes its paste and releases; the finish just returns.
  auto cancelled = [this] {
    std::lock_guard guard(lock_);
    return phase_ != Phase::finishing;
  };
  std::optional<std::string> text;
  bool override = WisprFlow::command().has_value();
  if (!override) {
    auto& microphone = QuestMicrophone::shared();
    microphone.feedSilence(0.35);
    // Until the microphone has played everything, or a cancel ended the utterance.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && !cancelled()) {
      {
        std::lock_guard guard(microphone.lock);
        if (microphone.playedLocked()) break;
      }
      co_await pause(25ms);
    }
  }
  if (cancelled()) co_return;
  co_await stopHandsFree();
  if (cancelled()) co_return;
  if (override) {
    std::string trimmedOutput = trimmed(*stopOutput_);
    if (!trimmedOutput.empty()) text = trimmedOutput;
  } else {
    double timeout;
    {
      std::lock_guard guard(lock_);
      timeout = !preview_.empty() ? 14.0 : shadow_ ? 3.5 : 14.0;
    }
    if (auto pasted = co_await PasteSink::shared().waitForPaste(timeout)) text = trimmed(*pasted);
    // A cancel's wait for the paste ends this one: the cancel releases.
    if (cancelled()) co_return;
  }
  std::function<bool()> release = [self] {
    self->releaseOnce();
    return true;
  };
  co_await offThread<bool>(std::move(release));
  if (cancelled()) co_return;
  if (text && !text->empty()) {
    {
      std::lock_guard guard(lock_);
      if (phase_ != Phase::finishing) co_return;
      phase_ = Phase::over;
    }
    if (shadow) co_await shadow->cancel();
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - endTime).count();
    int64_t chars = characterCount(*text);
    WisprFlowHealth::shared().recordSuccess(latency, chars);
    logLine(": Wispr Flow pasted " + std::to_string(chars) + " chars (" + std::to_string(latency) + " ms after end)");
    gate_.deliver(UtteranceUpdate{*text, "", true});
    co_return;
  }
  logLine(std::string(": ") + kNoText + "; falling back to local speech");
  WisprFlowHealth::shared().recordFallback(kNoText);
  co_await fallBack(std::nullopt);
}

asio::awaitable<void> WisprFlowUtterance::fallBack(std::optional<std::string> reason) {
  std::shared_ptr<SpeechUtterance> shadow;
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::finishing) co_return;
    shadow = shadow_;
    phase_ = shadow ? Phase::shadowed : Phase::over;
  }
  if (shadow) {
    co_await shadow->finish();
  } else if (onError_) {
    gate_.pass([&] { onError_(reason.value_or(kGaveNoText)); });
  }
}

asio::awaitable<void> WisprFlowUtterance::cancel() {
  auto self = shared_from_this();
  Phase old;
  std::shared_ptr<SpeechUtterance> shadow;
  std::shared_ptr<CancellableTask> setup;
  {
    std::lock_guard guard(lock_);
    old = phase_;
    phase_ = Phase::over;
    pendingPcm_.clear();
    shadow = shadow_;
    setup = setupTask_;
  }
  gate_.close();
  if (setup) setup->cancel();
  if (shadow) co_await shadow->cancel();
  if (old == Phase::shadowed || old == Phase::over) co_return;
  // Whether hands-free dictation runs is settled once the setup has ended.
  if (setup) co_await setup->join();
  bool active, released;
  {
    std::lock_guard guard(lock_);
    active = wisprActive_;
    released = released_;
  }
  if (active && !released) {
    co_await stopHandsFree();
    // Wispr Flow's paste of the cancelled dictation lands in the sink and goes
    // nowhere else (unless the finish released it already).
    bool stillHeld;
    {
      std::lock_guard guard(lock_);
      stillHeld = !released_;
    }
    if (!WisprFlow::command() && stillHeld) co_await PasteSink::shared().waitForPaste(1.0);
  }
  std::function<bool()> release = [self] {
    self->releaseOnce();
    return true;
  };
  co_await offThread<bool>(std::move(release));
}

}  // namespace ombrel::speech
