#pragma once
// What the speech tests share: spoken phrases with a grammar of them, a
// recorder of transcript updates, and running a recognizer's coroutines.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <mutex>

#include "platform/runtime.hpp"
#include "service/speech/speech_utterance.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/spoken_phrases.hpp"

namespace ombrel::speech::testing {

inline const std::vector<std::string> kPhrases = {"open the terminal window", "show me the weather today",
                                                  "please close all the tabs"};

template <class T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(ombrel::platform::workers(), std::move(work), boost::asio::use_future).get();
}

struct Recorder {
  std::mutex lock;
  std::vector<UtteranceUpdate> updates;
  UpdateCallback callback() {
    return [this](const UtteranceUpdate& update) {
      std::lock_guard guard(lock);
      updates.push_back(update);
    };
  }
  std::vector<UtteranceUpdate> taken() {
    std::lock_guard guard(lock);
    return updates;
  }
};

// A folder with the grammar ($OMBREL_SPEECH_GRAMMAR while the fixture lives)
// and a WAV file per phrase and format, made on demand.
class SpokenPhrases : public ::testing::Test {
 protected:
  void SetUp() override {
    grammar = dir.path() + "/phrases.gram";
    ombrel::testing::writeGrammar(grammar, kPhrases);
    setenv("OMBREL_SPEECH_GRAMMAR", grammar.c_str(), 1);
  }
  void TearDown() override { unsetenv("OMBREL_SPEECH_GRAMMAR"); }

  std::vector<uint8_t> spoken(const std::string& phrase, int rate = 16000, int channels = 1) {
    std::string path = dir.path() + "/" + std::to_string(std::hash<std::string>()(phrase)) + "-" + std::to_string(rate) +
                       "-" + std::to_string(channels) + ".wav";
    if (!std::filesystem::exists(path)) {
      EXPECT_TRUE(ombrel::testing::speakToWav(phrase, path, rate, channels));
    }
    return ombrel::testing::wavSamples(path);
  }
  std::string wavPath(const std::string& phrase) {
    spoken(phrase);
    return dir.path() + "/" + std::to_string(std::hash<std::string>()(phrase)) + "-16000-1.wav";
  }

  ombrel::testing::TempDir dir;
  std::string grammar;
};

// Feeds audio in pieces of `piece` bytes, as a headset sends it.
inline void feedInPieces(SpeechUtterance& utterance, const std::vector<uint8_t>& audio, size_t piece) {
  for (size_t at = 0; at < audio.size(); at += piece)
    utterance.feed(std::span<const uint8_t>(audio.data() + at, std::min(piece, audio.size() - at)));
}

}  // namespace ombrel::speech::testing
