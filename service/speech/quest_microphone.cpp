#include "service/speech/quest_microphone.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/runtime.hpp"
#include "service/speech/sound_server.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

namespace {

std::string errorText(int status) {
  const char* text = pa_strerror(status);
  return text ? text : "unknown error";
}

std::string sinkName() { return QuestMicrophone::sourceName() + ".sink"; }

// The owner's process id in a name "<prefix><pid>" or "<prefix><pid>.sink".
std::optional<pid_t> ownerOf(const std::string& name) {
  std::string prefix = QuestMicrophone::kUidPrefix;
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = name.substr(prefix.size());
  if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, ".sink") == 0) rest.resize(rest.size() - 5);
  if (rest.empty() || rest.size() > 10) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = std::stoll(rest);
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The value of `key=` in a module argument (up to the next blank).
std::string argumentValue(const std::string& argument, const std::string& key) {
  size_t at = 0;
  while ((at = argument.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || argument[at - 1] == ' ') {
      size_t begin = at + key.size() + 1;
      size_t end = argument.find(' ', begin);
      return argument.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    at += key.size();
  }
  return {};
}

bool ownerGone(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

struct QuestMicrophone::Server {
  std::unique_ptr<SoundServer> sound;
  uint32_t sinkModule = PA_INVALID_INDEX;
  uint32_t sourceModule = PA_INVALID_INDEX;
  struct Pump {
    std::atomic<bool> stop{false};
    std::condition_variable wake;
  };
  std::shared_ptr<Pump> pump = std::make_shared<Pump>();
};

QuestMicrophone::Failure QuestMicrophone::Failure::soundServer(const std::string& step, int status) {
  return Failure(step + " failed (PulseAudio error " + std::to_string(status) + ": " + errorText(status) + ")");
}
QuestMicrophone::Failure QuestMicrophone::Failure::format(const std::string& detail) {
  return Failure("unsupported audio: " + detail);
}
QuestMicrophone::Failure QuestMicrophone::Failure::permissionDenied() {
  return Failure("Grant Screen & System Audio Recording permission to Ombrel Desktop to use Wispr Flow.");
}

QuestMicrophone& QuestMicrophone::shared() {
  static auto* microphone = new QuestMicrophone();
  return *microphone;
}

std::string QuestMicrophone::sourceName() { return std::string(kUidPrefix) + std::to_string(::getpid()); }

bool QuestMicrophone::begin(double sampleRate, int channels) {
  if (!acceptableFormat(sampleRate, channels)) throw Failure::format(describeFormat(sampleRate, channels));
  std::lock_guard guard(lock);
  if (needsReset_ || (server_ && server_->sound->lost())) {
    closeLocked();
    needsReset_ = false;
  }
  ++uses_;
  bool fresh = !server_;
  if (fresh) openLocked(sampleRate);
  // Stop what an earlier utterance left playing.
  pendingBuffers = 0;
  queue_.clear();
  ++playGeneration_;
  playing_ = false;
  server_->sound->lockLoop();
  server_->sound->flushLocked();
  server_->sound->unlockLoop();
  if (rate_ != sampleRate) {
    try {
      connectPlayerLocked(sampleRate);
    } catch (const Failure&) {
      closeLocked();
      openLocked(sampleRate);
      channels_ = channels;
      return true;
    }
  }
  channels_ = channels;
  return fresh;
}

void QuestMicrophone::connectPlayerLocked(double sampleRate) {
  int error = 0;
  if (!server_->sound->openPlayback(sinkName(), static_cast<uint32_t>(sampleRate), &error))
    throw Failure::soundServer("connecting the player", error);
  rate_ = sampleRate;
}

void QuestMicrophone::openLocked(double sampleRate) {
  for (int i = 0; i < 4; ++i) sweepOnce();
  if (!registeredExit_) {
    registeredExit_ = true;
    std::atexit([] {
      auto& microphone = shared();
      std::lock_guard guard(microphone.lock);
      microphone.closeLocked();
    });
  }
  auto server = std::make_unique<Server>();
  int error = 0;
  server->sound = SoundServer::connect(&error);
  if (!server->sound) {
    if (error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY) throw Failure::permissionDenied();
    throw Failure::soundServer("finding the sound server", error);
  }
  auto sink = server->sound->loadModule(
      "module-null-sink",
      "sink_name=" + sinkName() + " rate=" + std::to_string(static_cast<uint32_t>(sampleRate)) +
          " channels=1 sink_properties='device.description=\"Ombrel Quest Microphone playback\"'",
      &error);
  if (!sink) {
    if (error == PA_ERR_ACCESS) throw Failure::permissionDenied();
    throw Failure::soundServer("creating the playback sink", error);
  }
  server->sinkModule = *sink;
  auto source = server->sound->loadModule(
      "module-remap-source",
      "source_name=" + sourceName() + " master=" + sinkName() +
          ".monitor channels=1 source_properties='device.description=\"" + std::string(kName) + "\"'",
      &error);
  if (!source) {
    server->sound->unloadModule(server->sinkModule);
    throw Failure::soundServer("creating Ombrel Quest Microphone", error);
  }
  server->sourceModule = *source;
  auto index = server->sound->sourceIndex(sourceName());
  if (!index) {
    server->sound->unloadModule(server->sourceModule);
    server->sound->unloadModule(server->sinkModule);
    throw Failure::soundServer("creating Ombrel Quest Microphone", PA_ERR_NOENTITY);
  }
  server->sound->onLost = [] {
    log("wispr flow: the computer's audio configuration changed; virtual mic will refresh on next dictation");
  };
  server_ = std::move(server);
  device = *index;
  rate_ = 0;
  try {
    connectPlayerLocked(sampleRate);
  } catch (...) {
    closeLocked();
    throw;
  }
  // The pump hands queued audio to the sound server while playing.
  std::thread([this, pump = server_->pump] {
    setThreadName("ombrel.quest-mic");
    std::unique_lock held(lock);
    while (!pump->stop.load()) {
      if (playing_) pumpLocked();
      pump->wake.wait_for(held, std::chrono::milliseconds(10));
    }
  }).detach();
  log("wispr flow: Ombrel Quest Microphone is available as an input device");
}

void QuestMicrophone::pumpLocked() {
  if (!server_) return;
  auto& sound = *server_->sound;
  sound.lockLoop();
  size_t room = sound.writableLocked() / sizeof(float);
  while (room > 0 && !queue_.empty()) {
    auto& front = queue_.front();
    size_t count = std::min(room, front.samples.size() - front.offset);
    sound.writeLocked(front.samples.data() + front.offset, count);
    front.offset += count;
    room -= count;
    if (front.offset >= front.samples.size()) {
      queue_.pop_front();
      if (pendingBuffers > 0) --pendingBuffers;
    }
  }
  sound.unlockLoop();
}

void QuestMicrophone::closeLocked() {
  if (!server_) return;
  server_->pump->stop.store(true);
  server_->pump->wake.notify_all();
  pendingBuffers = 0;
  queue_.clear();
  ++playGeneration_;
  playing_ = false;
  auto& sound = *server_->sound;
  sound.lockLoop();
  sound.flushLocked();
  sound.closePlaybackLocked();
  sound.unlockLoop();
  sound.unloadModule(server_->sourceModule);
  sound.unloadModule(server_->sinkModule);
  server_.reset();
  device = 0;
  rate_ = 0;
  log("wispr flow: Ombrel Quest Microphone closed");
}

bool QuestMicrophone::playedLocked() {
  if (!server_) return true;
  if (!queue_.empty()) return false;
  auto& sound = *server_->sound;
  sound.lockLoop();
  bool played = sound.playedLocked();
  sound.unlockLoop();
  return played;
}

void QuestMicrophone::scheduleLocked(std::vector<float> samples) {
  ++pendingBuffers;
  queue_.push_back(Buffer{std::move(samples), 0});
  if (server_) server_->pump->wake.notify_all();
}

void QuestMicrophone::feed(std::span<const uint8_t> data) {
  std::lock_guard guard(lock);
  if (!server_) return;
  size_t frames = data.size() / (2 * static_cast<size_t>(channels_));
  if (frames < 1) return;
  std::vector<float> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    int sum = 0;
    for (int c = 0; c < channels_; ++c) {
      size_t at = (i * static_cast<size_t>(channels_) + static_cast<size_t>(c)) * 2;
      sum += static_cast<int16_t>(static_cast<uint16_t>(data[at] | (data[at + 1] << 8)));
    }
    samples[i] = static_cast<float>(sum) / static_cast<float>(channels_) * (1.0f / 32768.0f);
  }
  scheduleLocked(std::move(samples));
}

void QuestMicrophone::feedSilence(double seconds) {
  std::lock_guard guard(lock);
  if (!server_ || seconds <= 0) return;
  auto frames = static_cast<size_t>(seconds * rate_);
  scheduleLocked(std::vector<float>(std::max<size_t>(frames, 1), 0.0f));
}

void QuestMicrophone::play() {
  std::lock_guard guard(lock);
  if (playing_) return;
  if (!server_) throw Failure::format("no audio engine");
  server_->sound->lockLoop();
  bool ready = server_->sound->hasPlaybackLocked();
  server_->sound->unlockLoop();
  if (!ready || server_->sound->lost()) throw Failure::soundServer("starting the player", PA_ERR_CONNECTIONTERMINATED);
  playing_ = true;
  server_->pump->wake.notify_all();
}

void QuestMicrophone::end() {
  uint64_t uses;
  {
    std::lock_guard guard(lock);
    pendingBuffers = 0;
    queue_.clear();
    ++playGeneration_;
    playing_ = false;
    if (server_) {
      server_->sound->lockLoop();
      server_->sound->flushLocked();
      server_->sound->unlockLoop();
    }
    uses = uses_;
  }
  double delay = static_cast<double>(closeDelay.count()) / 1000.0;
  platform::runAfter(delay, [this, uses] {
    std::lock_guard guard(lock);
    if (uses_ == uses) closeLocked();
  });
}

bool QuestMicrophone::isBeingRecorded() {
  std::lock_guard guard(lock);
  if (!server_ || device == 0) return false;
  return server_->sound->sourceRunning(device);
}

bool QuestMicrophone::sweepOnce() {
  int error = 0;
  auto sound = SoundServer::connect(&error);
  if (!sound) return false;
  bool removed = false;
  auto modules = sound->modules();
  // Sources first: each one records the monitor of its sink.
  for (const char* kind : {"module-remap-source", "module-null-sink"}) {
    bool source = std::string(kind) == "module-remap-source";
    for (const auto& module : modules) {
      if (module.name != kind) continue;
      auto owner = ownerOf(argumentValue(module.argument, source ? "source_name" : "sink_name"));
      if (!owner || !ownerGone(*owner)) continue;
      if (sound->unloadModule(module.index) && source) {
        log("wispr flow: removed a Ombrel Quest Microphone left by an earlier run");
        removed = true;
      }
    }
  }
  return removed;
}

}  // namespace ombrel::speech
