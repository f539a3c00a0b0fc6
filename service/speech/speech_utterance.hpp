#pragma once
// One utterance as every recognizer serves it: the interface the service core
// talks to, the update record, the speech errors and the text join.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace ombrel::speech {

class SpeechError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static SpeechError unsupportedLocale(const std::string& locale) { return SpeechError("no speech model for locale " + locale); }
  static SpeechError unsupportedAudio(const std::string& text) { return SpeechError("unsupported audio: " + text); }
  static SpeechError unavailable() { return SpeechError("SpeechTranscriber is not available on this computer"); }
};

// The audio every recognizer takes: 8000 to 48000 Hz, one or two channels.
bool acceptableFormat(double sampleRate, int channels);
// "16000.0 Hz, 3 channels": the text of the unsupported-audio error.
std::string describeFormat(double sampleRate, int channels);
// The same with the channel count as written (one no int holds, say).
std::string describeFormat(double sampleRate, const std::string& channels);
// Throws SpeechError::unsupportedAudio unless the format is acceptable.
void requireAcceptableFormat(double sampleRate, int channels);

// One transcript update of an utterance.
struct UtteranceUpdate {
  std::string final;         // text committed so far
  std::string volatileText;  // tentative tail
  bool done = false;         // last update of the utterance
};
using UpdateCallback = std::function<void(const UtteranceUpdate&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// One live recognition of one utterance of 16-bit little-endian PCM.
class SpeechUtterance {
 public:
  virtual ~SpeechUtterance() = default;
  virtual uint32_t id() const = 0;
  // Returns at once; never blocks on recognition or the network.
  virtual void feed(std::span<const uint8_t> audio) = 0;
  // Ends the audio; returns after the final update has been reported.
  virtual boost::asio::awaitable<void> finish() = 0;
  // Stops the recognition; harmless when repeated and after finish.
  virtual boost::asio::awaitable<void> cancel() = 0;
};

// Appends a committed segment: both trimmed, joined by one space; a blank
// segment leaves the first text as it is.
std::string join(const std::string& first, const std::string& second);

// Whitespace and line separators trimmed from both ends.
std::string trimmed(const std::string& text);

}  // namespace ombrel::speech
