// Speed and memory of speech recognition, printed, nothing asserted:
// - the system recognizer with the general US-English language model on
//   human recordings (the test speech of pocketsphinx's Debian source package,
//   fetched with `apt-get source`): real-time factor on one core (decoder
//   thread CPU time over audio time) and word accuracy, with pocketsphinx's
//   default search and with the live search settings, interleaved over three
//   rounds;
// - real-time factor with a grammar of known phrases on 60 s of espeak-ng speech;
// - latency from the last audio piece of an utterance to its final
//   transcript, in three interleaved rounds: the general model (what every
//   user has) on the human recordings, fed in 100 ms pieces at a headset's
//   live pace and at five times real time (the transcribe mode's pace), beside
//   the grammar engine on espeak-ng phrases at five times real time;
// - resident memory of a loaded on-device model and of one more decoder;
// - the load average when the run begins and ends (the figures depend on it).
#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sndfile.h>
#include <time.h>

#include "platform/runtime.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/speech_engine.hpp"
#include "service/speech/system_utterance.hpp"
#include "tests/fake-model-hub/fake_model_hub.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/spoken_phrases.hpp"

using namespace ombrel::speech;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kPhrases = {"open the terminal window", "show me the weather today",
                                           "please close all the tabs", "start a new session for the build",
                                           "scroll down to the last error"};

template <class T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(ombrel::platform::workers(), std::move(work), boost::asio::use_future).get();
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::vector<uint8_t> speak(const ombrel::testing::TempDir& dir, const std::string& phrase, int index) {
  std::string path = dir.path() + "/p" + std::to_string(index) + ".wav";
  if (!ombrel::testing::speakToWav(phrase, path)) {
    std::fprintf(stderr, "espeak-ng or sox failed\n");
    std::exit(1);
  }
  return ombrel::testing::wavSamples(path);
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Decodes 100 ms pieces as the live recognizer does; returns the decoder
// thread's CPU seconds.
double decodeLive(SphinxDecoder& decoder, std::span<const int16_t> samples, std::string& heard) {
  double began = threadCpuSeconds();
  decoder.start();
  bool speaking = false;
  for (size_t at = 0; at < samples.size(); at += 1600) {
    decoder.process(std::span<const int16_t>(samples.data() + at, std::min<size_t>(1600, samples.size() - at)));
    // As the live recognizer does: a pause ends a segment.
    if (speaking && !decoder.inSpeech()) {
      heard += decoder.end() + " ";
      decoder.start();
    }
    speaking = decoder.inSpeech();
  }
  heard += decoder.end();
  return threadCpuSeconds() - began;
}

double realTimeFactor(const SphinxModel& model, const std::vector<uint8_t>& audio, std::string& heard) {
  SphinxDecoder decoder(model);
  std::vector<int16_t> samples(audio.size() / 2);
  std::memcpy(samples.data(), audio.data(), samples.size() * 2);
  return decodeLive(decoder, samples, heard) / (static_cast<double>(samples.size()) / 16000);
}

// One recording of the source package's test data and what is said in it.
struct Recording {
  std::vector<int16_t> samples;
  std::vector<std::string> words;
};

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    if (word != "<s>" && word != "</s>") words.push_back(word);
  return words;
}

// Substitutions, deletions and insertions that turn `heard` into `said`.
size_t wordErrors(const std::vector<std::string>& said, const std::vector<std::string>& heard) {
  std::vector<size_t> row(heard.size() + 1), next(heard.size() + 1);
  for (size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= said.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= heard.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (said[i - 1] == heard[j - 1] ? 0 : 1)});
    row.swap(next);
  }
  return row[heard.size()];
}

std::vector<int16_t> readAudio(const std::string& path) {
  std::vector<int16_t> samples;
  if (path.ends_with(".raw")) {  // headerless 16-bit little-endian 16 kHz
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return samples;
  if (info.samplerate == 16000 && info.channels == 1) {
    samples.resize(static_cast<size_t>(info.frames));
    samples.resize(static_cast<size_t>(sf_read_short(file, samples.data(), info.frames)));
  }
  sf_close(file);
  return samples;
}

// Lines "<s> words </s> (id)" of a transcription file, each with folder/id.wav.
void readTranscription(const std::string& folder, const std::string& file, std::vector<Recording>& into) {
  std::ifstream in(folder + "/" + file);
  for (std::string line; std::getline(in, line);) {
    auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Recording recording{readAudio(folder + "/" + line.substr(open + 1, close - open - 1) + ".wav"),
                        wordsOf(line.substr(0, open))};
    if (!recording.samples.empty()) into.push_back(std::move(recording));
  }
}

// The recorded test speech of pocketsphinx's Debian source package: read
// passages (LibriVox), card names and "go forward ten meters".
std::vector<Recording> sourcePackageSpeech(const std::string& dir) {
  std::string command = "cd '" + dir + "' && apt-get source -qq --download-only pocketsphinx >/dev/null 2>&1 && "
                        "tar xzf pocketsphinx_*.orig.tar.gz --wildcards '*/test/data/librivox/*' "
                        "'*/test/data/cards/*' '*/test/data/goforward.raw' && mv pocketsphinx-*/test/data data";
  std::vector<Recording> recordings;
  if (std::system(command.c_str()) != 0) return recordings;
  readTranscription(dir + "/data/librivox", "transcription", recordings);
  readTranscription(dir + "/data/cards", "cards.transcription", recordings);
  auto forward = readAudio(dir + "/data/goforward.raw");
  if (!forward.empty()) recordings.push_back({std::move(forward), wordsOf("go forward ten meters")});
  return recordings;
}

struct Measured {
  double factor = 0;
  double accuracy = 0;
};

Measured measure(SphinxDecoder& decoder, const std::vector<Recording>& recordings) {
  double cpu = 0, audio = 0;
  size_t errors = 0, words = 0;
  for (const auto& recording : recordings) {
    std::string heard;
    cpu += decodeLive(decoder, recording.samples, heard);
    audio += static_cast<double>(recording.samples.size()) / 16000;
    errors += wordErrors(recording.words, wordsOf(heard));
    words += recording.words.size();
  }
  return {cpu / audio, 100.0 * (static_cast<double>(words) - static_cast<double>(errors)) / static_cast<double>(words)};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", one, five, fifteen);
  return text;
}

std::vector<uint8_t> pcmBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Each utterance through a live system recognizer utterance of `engine`, in
// 100 ms pieces `pause` apart: milliseconds from the last piece to the final
// transcript.
std::vector<double> finalLatencies(const std::shared_ptr<SpeechEngine>& engine,
                                   const std::vector<std::vector<uint8_t>>& utterances, std::chrono::milliseconds pause) {
  std::vector<double> latencies;
  for (const auto& audio : utterances) {
    std::promise<Clock::time_point> final;
    auto utterance = Utterance::start(2, engine, 16000, 1, [&](const UtteranceUpdate& u) {
      if (u.done) final.set_value(Clock::now());
    });
    Clock::time_point lastPiece;
    for (size_t at = 0; at < audio.size(); at += 3200) {
      if (at > 0) std::this_thread::sleep_for(pause);
      utterance->feed(std::span<const uint8_t>(audio.data() + at, std::min<size_t>(3200, audio.size() - at)));
      lastPiece = Clock::now();
    }
    run(utterance->finish());
    latencies.push_back(std::chrono::duration<double, std::milli>(final.get_future().get() - lastPiece).count());
  }
  return latencies;
}

// "p50 … ms, p90 … ms, max … ms" of one round; its p50 is added to `medians`.
std::string percentiles(std::vector<double> values, std::vector<double>& medians) {
  std::sort(values.begin(), values.end());
  medians.push_back(values[values.size() / 2]);
  char text[120];
  std::snprintf(text, sizeof text, "p50 %.1f ms, p90 %.1f ms, max %.1f ms", values[values.size() / 2],
                values[values.size() * 9 / 10], values.back());
  return text;
}

std::string spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  char text[160];
  std::snprintf(text, sizeof text, format, values.front(), values[values.size() / 2], values.back());
  return text;
}

}  // namespace

int main() {
  ombrel::testing::TempDir dir;
  std::printf("bench-speech starts, %s\n", loadAverage().c_str());
  unsetenv("OMBREL_SPEECH_GRAMMAR");  // the general model first, as every user has it

  auto recordings = sourcePackageSpeech(dir.path());
  if (recordings.empty()) {
    std::fprintf(stderr, "bench-speech: the test speech of pocketsphinx's source package could not be fetched "
                         "(apt-get source needs deb-src entries: run scripts/setup.sh)\n");
    return 1;
  }
  {
    double seconds = 0;
    size_t words = 0;
    for (const auto& r : recordings) {
      seconds += static_cast<double>(r.samples.size()) / 16000;
      words += r.words.size();
    }
    auto live = *SphinxModel::systemModel();
    live.grammar.reset();
    auto defaults = live;
    defaults.languageModelSearch.clear();
    SphinxDecoder before(defaults), after(live);
    std::vector<double> factorBefore, factorAfter, accuracyBefore, accuracyAfter;
    for (int round = 0; round < 3; ++round) {
      auto b = measure(before, recordings);
      auto a = measure(after, recordings);
      factorBefore.push_back(b.factor);
      accuracyBefore.push_back(b.accuracy);
      factorAfter.push_back(a.factor);
      accuracyAfter.push_back(a.accuracy);
      std::printf("round %d: real-time factor %.3f (pocketsphinx defaults %.3f), word accuracy %.1f%% (defaults %.1f%%)\n",
                  round + 1, a.factor, b.factor, a.accuracy, b.accuracy);
    }
    std::printf("general US-English model, %zu human recordings (%.1f s, %zu words), 100 ms pieces, one core, 3 interleaved rounds:\n",
                recordings.size(), seconds, words);
    std::printf("  real-time factor, live search:         %s (goal <= 0.3)\n", spread(factorAfter, "min %.3f median %.3f max %.3f").c_str());
    std::printf("  real-time factor, pocketsphinx default: %s\n", spread(factorBefore, "min %.3f median %.3f max %.3f").c_str());
    // The decoders keep adapting to the speaker across rounds, so accuracy moves a little between them.
    std::printf("  word accuracy (%%), live search:          %s\n", spread(accuracyAfter, "min %.1f median %.1f max %.1f").c_str());
    std::printf("  word accuracy (%%), pocketsphinx default: %s\n", spread(accuracyBefore, "min %.1f median %.1f max %.1f").c_str());
  }

  std::string grammar = dir.path() + "/phrases.gram";
  ombrel::testing::writeGrammar(grammar, kPhrases);

  std::vector<std::vector<uint8_t>> spoken;
  for (size_t i = 0; i < kPhrases.size(); ++i) spoken.push_back(speak(dir, kPhrases[i], static_cast<int>(i)));
  // 60 s of speech: the phrases one after another, with 0.8 s of silence between them.
  std::vector<uint8_t> minute;
  for (size_t i = 0; minute.size() < 60 * 16000 * 2; ++i) {
    const auto& p = spoken[i % spoken.size()];
    minute.insert(minute.end(), p.begin(), p.end());
    minute.insert(minute.end(), 0.8 * 16000 * 2, 0);
  }
  minute.resize(60 * 16000 * 2);

  long beforeEngine = residentKb();
  auto general = SpeechEngine::make("en-US");
  general->prepare();
  long afterEngine = residentKb();
  setenv("OMBREL_SPEECH_GRAMMAR", grammar.c_str(), 1);
  auto withGrammar = SpeechEngine::make("en-US");
  withGrammar->prepare();

  {
    auto grammarModel = *SphinxModel::systemModel();
    grammarModel.grammar = grammar;
    std::string heard;
    double factor = realTimeFactor(grammarModel, minute, heard);
    size_t words = heard.empty() ? 0 : std::count(heard.begin(), heard.end(), ' ') + 1;
    std::printf("system recognizer with a grammar of the phrases, 60 s of espeak-ng speech: real-time factor %.3f "
                "(%zu words heard)\n", factor, words);
  }

  // Final text after the last audio: the general model on the human
  // recordings (at a headset's live pace, and at five times real time)
  // interleaved with the grammar engine on the espeak-ng phrases (five times
  // real time, four passes over the phrases a round).
  {
    std::vector<std::vector<uint8_t>> human;
    for (const auto& recording : recordings) human.push_back(pcmBytes(recording.samples));
    std::vector<std::vector<uint8_t>> phrases;
    for (int pass = 0; pass < 4; ++pass) phrases.insert(phrases.end(), spoken.begin(), spoken.end());
    std::vector<double> live, fast, grammarFast;
    for (int round = 0; round < 3; ++round) {
      auto atLivePace = percentiles(finalLatencies(general, human, std::chrono::milliseconds(100)), live);
      auto atFivefold = percentiles(finalLatencies(general, human, std::chrono::milliseconds(20)), fast);
      auto grammarFivefold = percentiles(finalLatencies(withGrammar, phrases, std::chrono::milliseconds(20)), grammarFast);
      std::printf("round %d, final text after the last audio: general model, %zu human recordings, live pace: %s; "
                  "five times real time: %s; grammar engine, %zu espeak-ng phrases, five times real time: %s (%s)\n",
                  round + 1, human.size(), atLivePace.c_str(), atFivefold.c_str(), phrases.size(),
                  grammarFivefold.c_str(), loadAverage().c_str());
    }
    std::printf("final text after the last audio, p50 over 3 interleaved rounds (no goal is set for it):\n");
    std::printf("  general model, human recordings, live pace (a headset):      %s\n",
                spread(live, "min %.1f ms median %.1f ms max %.1f ms").c_str());
    std::printf("  general model, human recordings, five times real time:       %s\n",
                spread(fast, "min %.1f ms median %.1f ms max %.1f ms").c_str());
    std::printf("  grammar engine, espeak-ng phrases, five times real time:     %s\n",
                spread(grammarFast, "min %.1f ms median %.1f ms max %.1f ms").c_str());
  }

  // A loaded on-device model: downloaded from a folder hub and loaded by the catalog's package layer.
  ombrel::testing::FakeModelHub hub(dir.path() + "/hub");
  hub.publish("parakeet-ultra", kPhrases);
  setenv("OMBREL_SPEECH_MODEL_HUB", hub.folder().c_str(), 1);
  std::atomic<bool> cancelled{false};
  SpeechPackage::download("parakeet-ultra", dir.path() + "/models/parakeet-ultra", {}, cancelled);
  long before = residentKb();
  auto backend = SpeechPackage::load("parakeet-ultra", dir.path() + "/models/parakeet-ultra");
  long loaded = residentKb();
  std::printf("memory: system recognizer with the general language model %.1f MB; "
              "loaded on-device model (grammar of the phrases) %.1f MB\n",
              (afterEngine - beforeEngine) / 1024.0, (loaded - before) / 1024.0);
  std::printf("bench-speech ends, %s\n", loadAverage().c_str());
  return 0;
}
