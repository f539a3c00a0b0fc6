#pragma once
// Dictation through the outside Wispr Flow program and its virtual
// microphone. Not built on this platform yet: Wispr Flow counts as not
// installed, so no utterance is routed through it.
#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

struct WisprFlow {
  static bool installed();
  // The consent receipt "speech-sharing-v1-wispr-flow" in the link directory
  // holds a whole number other than 0.
  static bool hasConsent(const std::filesystem::path& linkDirectory);
  static boost::asio::awaitable<bool> launch();
  static void runSelfTest(const std::filesystem::path& linkDirectory);
  // The Wispr Flow member of the speech status.
  static nlohmann::json status(const std::filesystem::path& linkDirectory);
  // Whether an installed desktop extension contributes the recognizer; set by
  // the service core, which reads the extensions.
  static void setExtensionCheck(std::function<bool()> check);
};

class WisprFlowHealth {
 public:
  static WisprFlowHealth& shared();
  // Marks a self test as running; false when one runs already.
  bool beginTest();
  void endTest();
  bool testing();

 private:
  std::mutex lock_;
  bool testing_ = false;
};

struct WisprFlowUtterance {
  using ShadowStarter = std::function<boost::asio::awaitable<std::shared_ptr<SpeechUtterance>>(UpdateCallback)>;
  // None when Wispr Flow is missing or busy with another utterance.
  static boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> start(uint32_t id, double sampleRate, int channels,
                                                                        UpdateCallback onUpdate, ErrorCallback onError,
                                                                        ShadowStarter shadow);
};

// The virtual microphone that dictation through an outside program records.
class QuestMicrophone {
 public:
  static QuestMicrophone& shared();
  static bool sweepOnce();
  std::mutex lock;
  void closeLocked() {}
};

}  // namespace ombrel::speech
