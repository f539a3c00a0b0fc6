// Speech recognition figures, printed, nothing asserted:
// - word accuracy on recorded human speech (the test speech of pocketsphinx's
//   Debian source package, human_recordings.hpp) through the roads a user's
//   audio takes: the real service's --transcribe, a new process for each
//   recording (a first utterance after a start), and its main port's speech
//   frames at a headset's pace, every recording in turn from one client;
//   beside pocketsphinx's defaults on the same files: pocketsphinx_continuous
//   -infile, and the library decoding each recording in one pass with its
//   default settings; all scored by one scorer (word_scoring.hpp), with the
//   references, the normalisation and each road's text printed;
// - real-time factor on one core (decoder thread CPU time over audio time) of
//   the live pass and of the final reading, with pocketsphinx's default search
//   and with the live search settings, interleaved over three rounds;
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
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <time.h>

#include "bench/speech/human_recordings.hpp"
#include "bench/speech/speech_roads.hpp"
#include "bench/speech/word_scoring.hpp"
#include "platform/freed_memory.hpp"
#include "platform/runtime.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/speech_engine.hpp"
#include "service/speech/system_utterance.hpp"
#include "tests/fake-model-hub/fake_model_hub.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/spoken_phrases.hpp"

using namespace ombrel::speech;
using namespace ombrel::bench;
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

// Decoder thread CPU seconds of the live pass and of the final readings.
struct CpuSeconds {
  double live = 0, reading = 0;
};

// Decodes 100 ms pieces as the live recognizer does: a pause ends a segment,
// which the decoder reads again.
CpuSeconds decodeLive(SphinxDecoder& decoder, std::span<const int16_t> samples, std::string& heard) {
  CpuSeconds cpu;
  double began = threadCpuSeconds();
  auto endSegment = [&] {
    cpu.live += threadCpuSeconds() - began;
    began = threadCpuSeconds();
    heard += decoder.end() + " ";
    cpu.reading += threadCpuSeconds() - began;
    began = threadCpuSeconds();
  };
  decoder.start();
  bool speaking = false;
  for (size_t at = 0; at < samples.size(); at += 1600) {
    decoder.process(std::span<const int16_t>(samples.data() + at, std::min<size_t>(1600, samples.size() - at)));
    if (speaking && !decoder.inSpeech()) {
      endSegment();
      decoder.start();
    }
    speaking = decoder.inSpeech();
  }
  endSegment();
  return cpu;
}

double realTimeFactor(const SphinxModel& model, const std::vector<uint8_t>& audio, std::string& heard) {
  SphinxDecoder decoder(model);
  std::vector<int16_t> samples(audio.size() / 2);
  std::memcpy(samples.data(), audio.data(), samples.size() * 2);
  auto cpu = decodeLive(decoder, samples, heard);
  return (cpu.live + cpu.reading) / (static_cast<double>(samples.size()) / 16000);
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

// One road from a recording to text; none where it failed.
struct Road {
  std::string name;
  std::vector<std::optional<std::string>> heard;  // by recording
};

// Word accuracy of every road on the human recordings, per recording set,
// with every text heard.
void wordAccuracy(const std::vector<HumanRecording>& recordings, const std::vector<Road>& roads) {
  std::printf("\nrecordings and references (the source package's test/data, as the package has them):\n");
  for (const auto& source : kHumanRecordingSources) std::printf("  %s\n", source.c_str());
  std::printf("scoring: %s\n", kNormalisation);
  std::vector<std::string> sets;
  for (const auto& r : recordings)
    if (std::find(sets.begin(), sets.end(), r.set) == sets.end()) sets.push_back(r.set);
  size_t width = 0;
  for (const auto& road : roads) width = std::max(width, road.name.size());
  for (size_t i = 0; i < recordings.size(); ++i) {
    const auto& r = recordings[i];
    std::printf("\n%s (%.1f s, %zu words): \"%s\"\n", r.name.c_str(), r.seconds(), normalisedWords(r.reference).size(),
                join("", r.reference).c_str());
    for (const auto& road : roads) {
      if (!road.heard[i]) {
        std::printf("  %-*s  failed\n", static_cast<int>(width), road.name.c_str());
        continue;
      }
      size_t errors = wordErrors(normalisedWords(r.reference), normalisedWords(*road.heard[i]));
      std::printf("  %-*s  %2zu errors: \"%s\"\n", static_cast<int>(width), road.name.c_str(), errors,
                  road.heard[i]->c_str());
    }
  }
  std::printf("\nword accuracy (%%) on recorded human speech, general US-English model:\n  %-*s", static_cast<int>(width), "");
  for (const auto& set : sets) {
    WordTally words;
    size_t count = 0;
    for (const auto& r : recordings)
      if (r.set == set) {
        words.add(r.reference, "");
        ++count;
      }
    std::printf("  %9s (%zu, %3zu words)", set.c_str(), count, words.words);
  }
  std::printf("  %9s (%zu, %3zu words)\n", "all", recordings.size(), [&] {
    WordTally words;
    for (const auto& r : recordings) words.add(r.reference, "");
    return words.words;
  }());
  for (const auto& road : roads) {
    std::printf("  %-*s", static_cast<int>(width), road.name.c_str());
    WordTally all;
    bool failed = false;
    for (const auto& set : sets) {
      WordTally words;
      for (size_t i = 0; i < recordings.size(); ++i) {
        if (recordings[i].set != set) continue;
        if (!road.heard[i]) failed = true;
        words.add(recordings[i].reference, road.heard[i].value_or(""));
        all.add(recordings[i].reference, road.heard[i].value_or(""));
      }
      std::printf("  %24.1f", words.accuracy());
    }
    std::printf("  %24.1f%s\n", all.accuracy(), failed ? "  (some failed: counted as heard nothing)" : "");
  }
}

}  // namespace

int main() {
  ombrel::platform::mapLargeBlocksApart();  // as the service does from its start
  ombrel::testing::TempDir dir;
  std::printf("bench-speech starts, %s\n", loadAverage().c_str());
  unsetenv("OMBREL_SPEECH_GRAMMAR");  // the general model first, as every user has it

  auto recordings = fetchHumanRecordings(dir.path());
  if (recordings.empty()) {
    std::fprintf(stderr, "bench-speech: the test speech of pocketsphinx's source package could not be fetched "
                         "(apt-get source needs deb-src entries: run scripts/setup.sh)\n");
    return 1;
  }
  auto live = *SphinxModel::systemModel();
  live.grammar.reset();
  auto defaults = live;
  defaults.languageModelSearch.clear();

  {
    std::vector<Road> roads{{"service --transcribe, a new process each", {}},
                            {"service main port, headset pace, one client", {}},
                            {"the same, 1 s of silence after each recording", {}},
                            {"pocketsphinx_continuous -infile, defaults", {}},
                            {"library, defaults, one pass a recording", {}}};
    int n = 0;
    for (const auto& r : recordings)
      roads[0].heard.push_back(transcribeWithService(r.wav, dir.path() + "/transcribe-" + std::to_string(n++)));
    // The recordings end with the speech; a user lets go of the button a
    // moment after it, and the pause the voice detector hears meanwhile
    // starts the final reading.
    std::vector<double> latency, latencyAfterSilence;
    {
      MainPortDictation dictation(dir.path() + "/main-port");
      if (!dictation.ready()) std::fprintf(stderr, "bench-speech: the service did not start:\n%s\n", dictation.log().c_str());
      uint32_t id = 1;
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto& r : recordings) {
          auto samples = r.samples;
          if (pass == 1) samples.resize(samples.size() + 16000, 0);
          auto heard = dictation.dictate(id++, samples);
          roads[1 + pass].heard.push_back(heard ? std::optional(heard->text) : std::nullopt);
          if (heard) (pass == 0 ? latency : latencyAfterSilence).push_back(heard->afterLastAudioMs);
        }
      }
    }
    for (const auto& r : recordings) roads[3].heard.push_back(pocketsphinxContinuous(r.wav));
    SphinxDecoder library(defaults);
    for (const auto& r : recordings) roads[4].heard.push_back(library.decode(r.samples));
    wordAccuracy(recordings, roads);
    if (!roads[3].heard.empty() && !roads[3].heard[0])
      std::printf("  (pocketsphinx_continuous failed or is missing: Debian's pocketsphinx package, scripts/setup.sh installs it)\n");
    std::vector<double> medians;
    if (!latency.empty() && !latencyAfterSilence.empty())
      std::printf("main port, headset pace: final transcript after the last audio frame: %s; with 1 s of silence after "
                  "the speech: %s (%s)\n\n",
                  percentiles(latency, medians).c_str(), percentiles(latencyAfterSilence, medians).c_str(),
                  loadAverage().c_str());
  }
  {
    double seconds = 0;
    for (const auto& r : recordings) seconds += r.seconds();
    SphinxDecoder before(defaults), after(live);
    std::vector<double> liveBefore, liveAfter, wholeBefore, wholeAfter;
    auto measure = [&](SphinxDecoder& decoder, std::vector<double>& livePass, std::vector<double>& whole) {
      CpuSeconds total;
      for (const auto& r : recordings) {
        std::string heard;
        auto cpu = decodeLive(decoder, r.samples, heard);
        total.live += cpu.live;
        total.reading += cpu.reading;
      }
      livePass.push_back(total.live / seconds);
      whole.push_back((total.live + total.reading) / seconds);
    };
    for (int round = 0; round < 3; ++round) {
      measure(before, liveBefore, wholeBefore);
      measure(after, liveAfter, wholeAfter);
      std::printf("round %d: real-time factor of the live pass %.3f (pocketsphinx defaults %.3f), with the final "
                  "readings %.3f (defaults %.3f) (%s)\n",
                  round + 1, liveAfter.back(), liveBefore.back(), wholeAfter.back(), wholeBefore.back(),
                  loadAverage().c_str());
    }
    std::printf("general US-English model, %zu human recordings (%.1f s), 100 ms pieces, one core, 3 interleaved rounds:\n",
                recordings.size(), seconds);
    std::printf("  real-time factor, live pass, live search:                 %s (goal <= 0.3)\n",
                spread(liveAfter, "min %.3f median %.3f max %.3f").c_str());
    std::printf("  real-time factor, live pass, pocketsphinx default:        %s\n",
                spread(liveBefore, "min %.3f median %.3f max %.3f").c_str());
    std::printf("  real-time factor, live pass and final reading, live search: %s\n",
                spread(wholeAfter, "min %.3f median %.3f max %.3f").c_str());
    std::printf("  real-time factor, live pass and final reading, default:     %s\n",
                spread(wholeBefore, "min %.3f median %.3f max %.3f").c_str());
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
