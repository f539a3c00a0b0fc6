#pragma once
// The service's one record of speech models: the active model (kept in the
// speech config file), the loaded one, download and load jobs, the model
// actions of the desktop app, the choice of recognizer for new utterances and
// the status snapshot. Every change calls the listener.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_models.hpp"
#include "service/speech/speech_package.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

class DesktopSpeechCatalog : public std::enable_shared_from_this<DesktopSpeechCatalog> {
 public:
  struct ModelJobState {
    bool downloading = false;
    bool loading = false;
    double progress = 0;
    std::string phase;
    std::optional<std::string> error;
  };

  // The process's catalog (config file from $OMBREL_SPEECH_CONFIG_FILE or the
  // default place).
  static DesktopSpeechCatalog& shared();
  // Reads the config file; never fails.
  explicit DesktopSpeechCatalog(std::optional<std::filesystem::path> configFile = std::nullopt);

  // Guards every member below; the service core reads the active model and
  // sets the listener under it.
  std::mutex lock;
  DesktopSpeechModel activeModelValue;
  std::function<void()> listener;

  void preloadSelectedModel();
  bool isAnyLocalSpeechReady(const std::shared_ptr<SpeechEngine>& appleEngine);
  nlohmann::json statusSnapshot(const std::shared_ptr<SpeechEngine>& appleEngine, const std::string& locale,
                                const std::filesystem::path& linkDirectory);
  void notifyStatusChanged(bool throttled);
  // An unthrottled notification.
  void announceNow() { notifyStatusChanged(false); }

  // The loaded on-device model's utterance, else the system recognizer's when
  // the engine is ready, else none. Throws SpeechError.
  boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> startLocalUtterance(
      uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> appleEngine,
      UpdateCallback onUpdate);
  // The loaded model's text for 16 kHz mono samples; none without a usable model.
  // `skip`, when given, is asked once the backend is free for this
  // recording: true drops it untranscribed (none).
  std::optional<std::string> transcribeLoaded(std::span<const float> samples, const std::string& locale,
                                              const std::function<bool()>& skip = {});

  // Tests of the dispatcher stand a recognizer in for the real ones: it makes
  // the local utterances from then on (nullptr: the real ones again).
  using UtteranceStarter =
      std::function<std::shared_ptr<SpeechUtterance>(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate)>;
  void setUtteranceStarterForTesting(UtteranceStarter starter);

  // Model actions: none when accepted (the work goes on in the background),
  // else a text for the user.
  std::optional<std::string> download(const std::optional<std::string>& modelId);
  std::optional<std::string> cancelDownload(const std::optional<std::string>& modelId);
  std::optional<std::string> select(const std::optional<std::string>& modelId);
  std::optional<std::string> remove(const std::optional<std::string>& modelId);

  std::filesystem::path configFile() const { return configFile_; }

 private:
  struct Task {
    std::atomic<bool> cancelled{false};
  };

  void startLoad(const DesktopSpeechModel& model);
  void runLoad(DesktopSpeechModel model, std::shared_ptr<Task> task);
  void runDownload(DesktopSpeechModel model, std::shared_ptr<Task> task);
  void saveConfigLocked();

  std::filesystem::path configFile_;
  std::optional<DesktopSpeechModel> loadedModelValue_;
  std::shared_ptr<LoadedBackend> loadedBackend_;
  std::map<std::string, ModelJobState> jobs_;
  std::map<std::string, std::shared_ptr<Task>> downloadTasks_;
  std::shared_ptr<Task> loadTask_;
  std::chrono::steady_clock::time_point lastBroadcast_{};
  bool broadcastYet_ = false;
  UtteranceStarter testStarter_;
};

}  // namespace ombrel::speech
