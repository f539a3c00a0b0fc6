#pragma once
// A pocketsphinx decoder over one model set: an acoustic model folder, a
// pronunciation dictionary and either a statistical language model or a JSGF
// grammar of the phrases to expect. Not thread-safe: one user at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::speech {

struct SphinxModel {
  std::filesystem::path acoustic;
  std::filesystem::path dictionary;
  std::optional<std::filesystem::path> languageModel;
  std::optional<std::filesystem::path> grammar;  // takes precedence over the language model
  // Search settings for the language model (pocketsphinx option names and
  // values, e.g. {"-maxhmmpf", "2500"}); empty: the library's defaults.
  std::vector<std::pair<std::string, std::string>> languageModelSearch;

  // The search settings of live dictation with the general US-English model.
  static std::vector<std::pair<std::string, std::string>> liveSearch();

  // Debian's US-English model (pocketsphinx-en-us), with the grammar of
  // $OMBREL_SPEECH_GRAMMAR when that names a file.
  static std::optional<SphinxModel> systemModel();
};

class SphinxDecoder {
 public:
  // Throws std::runtime_error when the model set does not load.
  explicit SphinxDecoder(const SphinxModel& model);
  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  void start();
  // Decodes 16 kHz mono samples; returns the current hypothesis.
  std::string process(std::span<const int16_t> samples);
  // Whether the voice detector hears speech in the current utterance.
  bool inSpeech() const;
  // Ends the utterance; returns its final hypothesis.
  std::string end();
  // Ends the utterance and forgets what the decoder learnt of the audio's
  // channel (its noise level and cepstral mean, which a few frames of speech
  // throw off): for a decoder whose utterance was cut off, before the next
  // one uses it.
  void restartStream();
  // One whole recording in one go.
  std::string decode(std::span<const int16_t> samples);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool started_ = false;
};

}  // namespace ombrel::speech
