// Speed and memory of speech recognition, printed, nothing asserted:
// - real-time factor of the system recognizer on 60 s of speech (decode time
//   divided by audio time), with a grammar of the phrases and with the
//   general US-English language model;
// - latency from the last audio piece of an utterance to its final
//   transcript (audio fed in 100 ms pieces at five times real time);
// - resident memory of a loaded on-device model and of one more decoder.
#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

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

// Decode time over audio time, decoding 100 ms pieces as the recognizer does.
double realTimeFactor(const SphinxModel& model, const std::vector<uint8_t>& audio, std::string& heard) {
  SphinxDecoder decoder(model);
  std::vector<int16_t> samples(audio.size() / 2);
  std::memcpy(samples.data(), audio.data(), samples.size() * 2);
  auto began = Clock::now();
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
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return seconds / (static_cast<double>(samples.size()) / 16000);
}

}  // namespace

int main() {
  ombrel::testing::TempDir dir;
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

  std::printf("system recognizer, 60 s of espeak-ng speech:\n");
  auto generalModel = *SphinxModel::systemModel();
  generalModel.grammar.reset();
  auto grammarModel = generalModel;
  grammarModel.grammar = grammar;
  for (const auto* model : {&grammarModel, &generalModel}) {
    std::string heard;
    double factor = realTimeFactor(*model, minute, heard);
    size_t words = heard.empty() ? 0 : std::count(heard.begin(), heard.end(), ' ') + 1;
    std::printf("  real-time factor with %s: %.3f (%zu words heard)\n",
                model == &grammarModel ? "a grammar of the phrases" : "the general language model", factor, words);
  }

  std::vector<double> latencies;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < spoken.size(); ++i) {
      std::promise<Clock::time_point> final;
      auto utterance = Utterance::start(2, withGrammar, 16000, 1, [&](const UtteranceUpdate& u) {
        if (u.done) final.set_value(Clock::now());
      });
      const auto& audio = spoken[i];
      Clock::time_point lastFrame;
      for (size_t at = 0; at < audio.size(); at += 3200) {
        if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        utterance->feed(std::span<const uint8_t>(audio.data() + at, std::min<size_t>(3200, audio.size() - at)));
        lastFrame = Clock::now();
      }
      run(utterance->finish());
      latencies.push_back(std::chrono::duration<double, std::milli>(final.get_future().get() - lastFrame).count());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("last audio piece to final transcript over %zu utterances: p50 %.1f ms, p90 %.1f ms, max %.1f ms\n",
              latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back());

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
  return 0;
}
