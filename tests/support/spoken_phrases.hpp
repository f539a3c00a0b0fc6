#pragma once
// Known phrases spoken by espeak-ng, and a JSGF grammar of them for the
// recognizer: US-English pocketsphinx understands synthetic speech well only
// when it knows what may be said.
#include <string>
#include <vector>

namespace ombrel::testing {

// Speaks `text` into a WAV file of signed 16-bit samples at `rate` Hz with
// `channels` channels (espeak-ng, then `sox -D`, so the bytes repeat).
// Returns false when either program fails.
bool speakToWav(const std::string& text, const std::string& path, int rate = 16000, int channels = 1);

// The raw sample bytes of a 16-bit WAV file written by speakToWav.
std::vector<uint8_t> wavSamples(const std::string& path);

// Writes a grammar that accepts exactly one of `phrases`.
void writeGrammar(const std::string& path, const std::vector<std::string>& phrases);

// Writes a pronunciation dictionary with the words of `phrases` taken from
// Debian's US-English dictionary.
void writeDictionary(const std::string& path, const std::vector<std::string>& phrases);

}  // namespace ombrel::testing
