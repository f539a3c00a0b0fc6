#pragma once
// Speech recognition as the service core sees it: the system recognizer, the
// on-device model catalog, utterances and the virtual microphone.
//
// On this platform no recognizer is built yet: the catalog knows its models but
// has none installed, the built-in model stays active, and the system
// recognizer cannot be made, so the service runs without speech.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::speech {

class SpeechError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static SpeechError unsupportedLocale(const std::string& locale) { return SpeechError("no speech model for locale " + locale); }
  static SpeechError unsupportedAudio(const std::string& text) { return SpeechError("unsupported audio: " + text); }
  static SpeechError unavailable() { return SpeechError("SpeechTranscriber is not available on this Mac"); }
};

// The system speech recognizer for one locale.
class SpeechEngine {
 public:
  explicit SpeechEngine(std::string locale) : locale_(std::move(locale)) {}
  const std::string& locale() const { return locale_; }
  bool ready() const {
    std::lock_guard guard(lock_);
    return ready_;
  }
  // Makes the engine for a locale; throws SpeechError.
  static std::shared_ptr<SpeechEngine> make(const std::string& localeIdentifier);
  // Makes the engine ready; throws SpeechError.
  void prepare();

 private:
  std::string locale_;
  mutable std::mutex lock_;
  bool ready_ = false;
};

struct DesktopSpeechModel {
  std::string id;
  std::string name;
};

// The seven on-device models, in catalog order.
const std::vector<DesktopSpeechModel>& desktopSpeechModels();

class DesktopSpeechCatalog {
 public:
  static DesktopSpeechCatalog& shared();

  std::mutex lock;
  DesktopSpeechModel activeModelValue;
  std::function<void()> listener;

  void preloadSelectedModel();
  bool isAnyLocalSpeechReady(const std::shared_ptr<SpeechEngine>& appleEngine);
  nlohmann::json statusSnapshot(const std::shared_ptr<SpeechEngine>& appleEngine, const std::string& locale,
                                const std::filesystem::path& linkDirectory);
  void notifyStatusChanged(bool throttled);

 private:
  DesktopSpeechCatalog();
  double lastBroadcast_ = -1e9;
};

// The virtual microphone of dictation through an outside app.
class QuestMicrophone {
 public:
  static QuestMicrophone& shared();
  static bool sweepOnce();
  std::mutex lock;
  void closeLocked() {}
};

}  // namespace ombrel::speech
