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

// The live pass (`process`) gives tentative text as the audio comes; it
// normalises every frame with the cepstral mean of the audio heard before,
// which on a fresh decoder is the model's own and far from what a given
// microphone and speaker give (the library moves it only after 3 to 8 s of
// speech, or at the end of an utterance): on recorded human speech a fresh
// decoder's live pass heard 60 % of the words where one pass over each whole
// recording heard 78 %. So until a final reading has given it a mean of real
// audio, `end` reads the utterance's audio again in one pass, as the library
// decodes a recording, with that audio's own mean, and hands the mean on to
// the live pass of the utterances after it, whose words then stand.
class SphinxDecoder {
 public:
  // An utterance longer than this keeps its live reading: a second pass over
  // it would keep the final text (and a cancel) waiting too long.
  static constexpr size_t kMaxReadSamples = 20 * 16000;

  // Throws std::runtime_error when the model set does not load.
  explicit SphinxDecoder(const SphinxModel& model);
  ~SphinxDecoder();
  SphinxDecoder(const SphinxDecoder&) = delete;
  SphinxDecoder& operator=(const SphinxDecoder&) = delete;

  void start();
  // Decodes the next 16 kHz mono samples live; returns the current hypothesis.
  std::string process(std::span<const int16_t> samples);
  // Whether the voice detector hears speech in the current utterance.
  bool inSpeech() const;
  // Ends the utterance; returns its final text. Until a final reading has
  // taught the decoder a mean, that is all of its audio decoded again in one
  // pass; the live hypothesis stands once it has, past kMaxReadSamples, when
  // the voice detector heard no speech, and when the one pass finds no words.
  std::string end();
  // Ends the utterance without a final reading.
  void stop();
  // Ends the utterance and forgets what its live pass learnt of the audio's
  // channel (the noise level, and the cepstral mean, which a few frames of
  // speech throw off): for a decoder whose utterance was cut off, before the
  // next one uses it. The mean of the last final reading stays.
  void restartStream();
  // One whole recording in one pass, as the library decodes a file.
  std::string decode(std::span<const int16_t> samples);

 private:
  std::string readWhole(std::span<const int16_t> samples);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool started_ = false;
};

}  // namespace ombrel::speech
