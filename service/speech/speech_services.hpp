#pragma once
// Speech recognition as the service core sees it: the system recognizer, the
// on-device model catalog, utterances and the virtual microphone.
//
// On this platform no recognizer is built yet: the catalog knows its models but
// has none installed, the built-in model stays active, and the system
// recognizer cannot be made, so the service runs without speech.
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

// One transcript update of an utterance.
struct UtteranceUpdate {
  std::string final;         // text committed so far
  std::string volatileText;  // tentative tail
  bool done = false;         // last update of the utterance
};
using UpdateCallback = std::function<void(const UtteranceUpdate&)>;

// One live recognition of one utterance (16-bit PCM audio).
class SpeechUtterance {
 public:
  virtual ~SpeechUtterance() = default;
  virtual uint32_t id() const = 0;
  virtual void feed(std::span<const uint8_t> audio) = 0;
  // Ends the audio; returns after the final update has been reported.
  virtual boost::asio::awaitable<void> finish() = 0;
  // Stops the recognition; harmless after finish.
  virtual boost::asio::awaitable<void> cancel() = 0;
};

// The utterances of the on-device models.
class LocalModelUtterance : public SpeechUtterance {};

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
  // Sets the last broadcast time to now and calls the listener outside the lock.
  void announceNow();

  // The on-device model's utterance when it is loaded, else the system
  // recognizer's when the engine is ready, else none. Throws SpeechError.
  boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> startLocalUtterance(
      uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> appleEngine,
      UpdateCallback onUpdate);

  // Tests stand a recognizer in for the missing ones: it makes the local
  // utterances from then on (nullptr: none again).
  using UtteranceStarter =
      std::function<std::shared_ptr<SpeechUtterance>(uint32_t id, double sampleRate, int channels, UpdateCallback onUpdate)>;
  void setUtteranceStarterForTesting(UtteranceStarter starter);

  // Model jobs: return at once with an error text, or none when the job started.
  std::optional<std::string> download(const std::optional<std::string>& model);
  std::optional<std::string> cancelDownload(const std::optional<std::string>& model);
  std::optional<std::string> select(const std::optional<std::string>& model);
  std::optional<std::string> remove(const std::optional<std::string>& model);

 private:
  DesktopSpeechCatalog();
  double lastBroadcast_ = -1e9;
  UtteranceStarter testStarter_;
};

// Dictation through the Wispr Flow app.
struct WisprFlow {
  static bool installed();
  // The consent receipt "speech-sharing-v1-wispr-flow" in the link directory.
  static bool hasConsent(const std::filesystem::path& linkDirectory);
  static boost::asio::awaitable<bool> launch();
  static void runSelfTest(const std::filesystem::path& linkDirectory);
};

class WisprFlowHealth {
 public:
  static WisprFlowHealth& shared();
  // Marks a self test as running; false when one runs already.
  bool beginTest();
  void endTest();

 private:
  std::mutex lock_;
  bool testing_ = false;
};

struct WisprFlowUtterance {
  using ErrorCallback = std::function<void(const std::string&)>;
  using ShadowStarter = std::function<boost::asio::awaitable<std::shared_ptr<SpeechUtterance>>(UpdateCallback)>;
  // None when Wispr Flow is missing or busy with another utterance.
  static boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> start(uint32_t id, double sampleRate, int channels,
                                                                        UpdateCallback onUpdate, ErrorCallback onError,
                                                                        ShadowStarter shadow);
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
