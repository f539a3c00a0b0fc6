#pragma once
// The ElevenLabs realtime speech-to-text service: its settings, the session
// address, and the choice between it and the on-device recognizer.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/speech/scribe_socket.hpp"
#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

struct ElevenLabs {
  // The rates for which a session is made.
  static const std::set<int>& sampleRates();
  // Vocabulary hints sent with every session.
  static const std::vector<std::string>& keyterms();
  // OMBREL_ELEVENLABS_API_BASE when set and not empty, else the vendor's origin.
  static std::string base();
  // The session's address; none when the base does not parse, or is neither
  // wss nor ws to 127.0.0.1.
  static std::optional<SessionUrl> sessionURL(int sampleRate, const std::optional<std::string>& language);
  // "en" for "en-US" or "en_US"; none without a language code.
  static std::optional<std::string> language(const std::string& localeIdentifier);
  // The API key (keychain, ELEVENLABS_API_KEY, ~/.config/ombrel/elevenlabs-api-key).
  static std::optional<std::string> apiKey();
};

// ElevenLabs first (16 kHz mono, or another rate of sampleRates, mono), with
// the system recognizer taking over when it fails; the system recognizer
// alone without a key; SpeechError::unavailable when neither can serve.
boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> startAutomaticUtterance(
    uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> engine,
    bool preferOnDevice, UpdateCallback onUpdate, ErrorCallback onError);

// The live preview beside Wispr Flow: the system recognizer when ready, else
// an ElevenLabs session whose failures are only logged; none when neither.
boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> startPreviewUtterance(
    uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> engine,
    UpdateCallback onUpdate);

}  // namespace ombrel::speech
