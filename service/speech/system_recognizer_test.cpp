// The system recognizer on real pocketsphinx: live tentative text, committed
// text, the one final update, and what finish and cancel promise.
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

#include "service/speech/speech_engine.hpp"
#include "service/speech/speech_test_support.hpp"
#include "service/speech/system_utterance.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;

namespace {

class SystemRecognizer : public SpokenPhrases {
 protected:
  void SetUp() override {
    SpokenPhrases::SetUp();
    engine = SpeechEngine::make("en-US");
    engine->prepare();
  }
  std::shared_ptr<SpeechEngine> engine;
};

// (8 kHz is accepted, but the wideband US-English model hears too little of
// telephone-band synthetic speech to be held to the words.)
TEST_F(SystemRecognizer, SpokenPhrasesInEveryFormatEndWithTheirWords) {
  struct Case {
    std::string phrase;
    int rate, channels;
  } cases[] = {
      {kPhrases[0], 16000, 1},
      {kPhrases[1], 48000, 2},
      {kPhrases[2], 22050, 1},
      {kPhrases[0], 44100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase + " at " + std::to_string(c.rate) + " Hz, " + std::to_string(c.channels));
    auto audio = spoken(c.phrase, c.rate, c.channels);
    Recorder recorder;
    auto utterance = Utterance::start(7, engine, c.rate, c.channels, recorder.callback());
    EXPECT_EQ(7u, utterance->id());
    // 100 ms pieces at 16 kHz mono, the same bytes at other rates.
    feedInPieces(*utterance, audio, 3200);
    run(utterance->finish());
    auto updates = recorder.taken();
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(updates.back().done);
    EXPECT_EQ(c.phrase, updates.back().final);
    EXPECT_EQ("", updates.back().volatileText);
    for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(updates[i].done);
    bool sawTentative = false;
    for (const auto& u : updates) sawTentative = sawTentative || !u.volatileText.empty();
    EXPECT_TRUE(sawTentative) << "no live text before the end";
  }
}

TEST_F(SystemRecognizer, FinishWithoutAudioAndTheOrderOfFinishAndCancel) {
  Recorder silent;
  auto empty = Utterance::start(1, engine, 16000, 1, silent.callback());
  empty->feed(std::vector<uint8_t>{0x01});  // less than a frame: ignored
  run(empty->finish());
  run(empty->finish());  // a second finish: nothing more
  run(empty->cancel());  // after finish: harmless
  auto updates = silent.taken();
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ("", updates[0].final);
  EXPECT_EQ("", updates[0].volatileText);
  EXPECT_TRUE(updates[0].done);

  Recorder dropped;
  auto cancelled = Utterance::start(2, engine, 16000, 1, dropped.callback());
  auto audio = spoken(kPhrases[1]);
  run(cancelled->cancel());
  feedInPieces(*cancelled, audio, 3200);  // after cancel: ignored
  run(cancelled->cancel());
  run(cancelled->finish());  // after cancel: returns at once
  EXPECT_TRUE(dropped.taken().empty());
}

// A cancel cuts an utterance off once its first word is heard, with the rest
// of its phrase still to decode: nothing of it is delivered after the cancel,
// and the next utterance, with the same decoder, hears its phrase whole.
TEST_F(SystemRecognizer, AnUtteranceCutOffLeavesTheNextOneWhole) {
  auto audio = spoken(kPhrases[0]);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Recorder dropped;
    auto first = Utterance::start(1, engine, 16000, 1, dropped.callback());
    feedInPieces(*first, audio, 3200);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return !dropped.taken().empty(); }));
    run(first->cancel());
    auto delivered = dropped.taken().size();
    Recorder whole;
    auto next = Utterance::start(2, engine, 16000, 1, whole.callback());
    feedInPieces(*next, audio, 3200);
    run(next->finish());
    ASSERT_FALSE(whole.taken().empty());
    EXPECT_EQ(kPhrases[0], whole.taken().back().final);
    EXPECT_EQ(delivered, dropped.taken().size());
  }
}

// The first utterance a decoder hears commits the decoder's own reading of
// its audio in one pass, at any level and after an utterance that a cancel cut
// off: the live pass alone starts from the model's own cepstral mean, far from
// what a microphone and a speaker give, and heard 60 % of the words of recorded
// human speech where one pass over each recording heard 78 %. That reading's
// mean then starts the live pass of the utterances after it, whose words
// stand. With the general language model, as every user has it; the phrases
// spoken at a low, the usual and a high level, each level on a fresh engine.
TEST_F(SystemRecognizer, AFreshDecodersFirstUtteranceCommitsItsOwnReadingOfTheAudio) {
  unsetenv("OMBREL_SPEECH_GRAMMAR");
  auto model = *SphinxModel::systemModel();
  auto atLevel = [](std::vector<uint8_t> audio, double gain) {
    for (size_t at = 0; at + 1 < audio.size(); at += 2) {
      auto sample = static_cast<int16_t>(audio[at] | audio[at + 1] << 8);
      auto scaled = static_cast<int16_t>(std::clamp(sample * gain, -32768.0, 32767.0));
      audio[at] = static_cast<uint8_t>(scaled & 0xff);
      audio[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(scaled) >> 8);
    }
    return audio;
  };
  auto oneReading = [&](const std::vector<uint8_t>& audio) {
    std::vector<int16_t> samples(audio.size() / 2);
    std::memcpy(samples.data(), audio.data(), samples.size() * 2);
    return SphinxDecoder(model).decode(samples);
  };
  uint32_t id = 1;
  auto dictate = [&](const std::shared_ptr<SpeechEngine>& engine, const std::vector<uint8_t>& audio) {
    Recorder recorder;
    auto utterance = Utterance::start(id++, engine, 16000, 1, recorder.callback());
    feedInPieces(*utterance, audio, 3200);
    run(utterance->finish());
    auto updates = recorder.taken();
    return updates.empty() ? std::string("(no update)") : updates.back().final;
  };
  for (double gain : {0.2, 1.0, 3.0}) {
    SCOPED_TRACE("level " + std::to_string(gain));
    auto general = SpeechEngine::make("en-US");
    general->prepare();
    // An utterance cut off once its first words are heard leaves the
    // decoder as cold as it was.
    Recorder dropped;
    auto cut = Utterance::start(id++, general, 16000, 1, dropped.callback());
    feedInPieces(*cut, atLevel(spoken(kPhrases[2]), gain), 3200);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return !dropped.taken().empty(); }));
    run(cut->cancel());

    auto first = atLevel(spoken(kPhrases[0]), gain);
    EXPECT_EQ(oneReading(first), dictate(general, first));
    // The next utterance is heard live from the learnt mean and still ends
    // with its one final update.
    EXPECT_NE("(no update)", dictate(general, atLevel(spoken(kPhrases[1]), gain)));
  }
}

// More utterances at once than the engine has decoders for: the ones beyond
// wait for a decoder (their audio and their finish too) and still hear their
// phrase whole; one cancelled while it waits lets its turn go to the next.
// Once they are over, one decoder is left for the next utterance.
TEST_F(SystemRecognizer, UtterancesBeyondTheDecodersWaitForOneAndTheRestAreFreed) {
  auto audio = spoken(kPhrases[1]);
  const size_t n = SpeechEngine::kMaxDecoders;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<Utterance>> first;
  for (size_t i = 0; i < n; ++i) {
    recorders.push_back(std::make_unique<Recorder>());
    first.push_back(Utterance::start(uint32_t(i), engine, 16000, 1, recorders.back()->callback()));
    feedInPieces(*first.back(), audio, 3200);
  }
  EXPECT_EQ(n, engine->decoders());
  Recorder waited, dropped;
  auto waiting = Utterance::start(50, engine, 16000, 1, waited.callback());
  auto given = Utterance::start(51, engine, 16000, 1, dropped.callback());
  feedInPieces(*waiting, audio, 3200);
  feedInPieces(*given, audio, 3200);
  EXPECT_EQ(n, engine->decoders()) << "a decoder beyond the cap";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(waited.taken().empty()) << "heard without a decoder";
  run(given->cancel());
  // The finish waits until one of the first utterances lets its decoder go.
  auto finished = boost::asio::co_spawn(ombrel::platform::workers(), waiting->finish(), boost::asio::use_future);
  EXPECT_EQ(std::future_status::timeout, finished.wait_for(std::chrono::milliseconds(300)));
  run(first[0]->finish());
  EXPECT_EQ(std::future_status::ready, finished.wait_for(std::chrono::seconds(60)));
  ASSERT_FALSE(waited.taken().empty());
  EXPECT_TRUE(waited.taken().back().done);
  EXPECT_EQ(kPhrases[1], waited.taken().back().final);
  EXPECT_TRUE(dropped.taken().empty());
  for (size_t i = 1; i < n; ++i) run(first[i]->cancel());
  EXPECT_EQ(SpeechEngine::kIdleDecoders, engine->decoders());
}

TEST_F(SystemRecognizer, RefusesOtherLocalesAndFormats) {
  try {
    SpeechEngine::make("de-DE");
    ADD_FAILURE() << "de-DE accepted";
  } catch (const SpeechError& error) {
    EXPECT_STREQ("no speech model for locale de-DE", error.what());
  }
  EXPECT_EQ("en-US", SpeechEngine::make("en_US")->locale());
  EXPECT_THROW(Utterance::start(3, engine, 7999, 1, {}), SpeechError);
  EXPECT_THROW(Utterance::start(3, engine, 16000, 3, {}), SpeechError);
}

}  // namespace
