#pragma once
// The transcribe test mode: one audio file through the same recognizers that
// serve headset dictation, live text to the log and the final transcript as
// one "FINAL: " line on standard output.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_utterance.hpp"

namespace ombrel::speech {

// The file's audio as 16 kHz mono signed 16-bit little-endian PCM (libsndfile
// reads it, libsamplerate converts the rate). Throws what fails.
std::vector<uint8_t> readAudioFile(const std::filesystem::path& path);

// The recognizer of the test mode: Wispr Flow when asked for and usable, else
// ElevenLabs with an API key (the system recognizer taking over when it
// fails), else the system recognizer when ready; throws
// SpeechError::unavailable otherwise.
boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> startUtterance(
    uint32_t id, double sampleRate, int channels, std::string locale, std::shared_ptr<SpeechEngine> engine,
    std::optional<std::string> recognizer, UpdateCallback onUpdate, ErrorCallback onError);

// Feeds the file to utterance 1 in 100 ms pieces with 20 ms pauses; returns
// once it has finished. Throws when no recognizer can serve it or the file
// cannot be read; exits the process with status 1 on a recognizer error.
boost::asio::awaitable<void> transcribeFile(std::filesystem::path path, std::string locale,
                                            std::shared_ptr<SpeechEngine> engine, std::optional<std::string> recognizer);

}  // namespace ombrel::speech
