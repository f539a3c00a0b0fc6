// Dictation through the stand-in Wispr Flow program on a private X server and
// sound server: the program records the virtual microphone, recognises the
// words and pastes them; the headset gets one final transcript with them.
// When the program does not record, the live preview's recognizer gives the
// result; the self test runs the same road with a phrase of its own.
#include <future>

#include "service/speech/speech_engine.hpp"
#include "service/speech/system_utterance.hpp"
#include "service/speech/wispr_flow_test_support.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

class WisprFlowDictation : public WisprFlowDesk {
 protected:
  void SetUp() override {
    WisprFlowDesk::SetUp();
    engine = SpeechEngine::make("en-US");
    engine->prepare();
  }
  // The live preview: the system recognizer, as the service core starts it.
  WisprFlowUtterance::ShadowStarter preview() {
    return [engine = engine](UpdateCallback update) -> boost::asio::awaitable<std::shared_ptr<SpeechUtterance>> {
      co_return Utterance::start(9, engine, 16000, 1, std::move(update));
    };
  }
  std::shared_ptr<SpeechUtterance> start(Recorder& recorder, std::vector<std::string>* errors,
                                         WisprFlowUtterance::ShadowStarter shadow) {
    ErrorCallback onError = [this, errors](const std::string& message) {
      std::lock_guard guard(errorLock);
      if (errors) errors->push_back(message);
    };
    return run(WisprFlowUtterance::start(9, 16000, 1, recorder.callback(), onError, std::move(shadow)));
  }
  std::shared_ptr<SpeechEngine> engine;
  std::mutex errorLock;
};

void expectOneFinal(const std::vector<UtteranceUpdate>& updates, const std::string& text) {
  ASSERT_FALSE(updates.empty());
  EXPECT_TRUE(updates.back().done);
  EXPECT_EQ(text, updates.back().final);
  EXPECT_EQ("", updates.back().volatileText);
  for (size_t i = 0; i + 1 < updates.size(); ++i) EXPECT_FALSE(updates[i].done);
}

TEST_F(WisprFlowDictation, TheProgramsPasteIsTheOneFinalTranscriptAndTheClipboardComesBack) {
  install();
  startProgram();
  setClipboard("written before the dictation");
  Recorder recorder;
  std::vector<std::string> errors;
  auto utterance = start(recorder, &errors, preview());
  ASSERT_TRUE(utterance);
  EXPECT_TRUE(WisprFlowUtterance::busy());
  Recorder other;
  EXPECT_EQ(nullptr, start(other, nullptr, nullptr));  // one at a time

  // The headset talks at its own pace; what comes before the program records is kept.
  auto audio = spoken(kPhrases[0]);
  for (size_t at = 0; at < audio.size(); at += 3200) {
    utterance->feed(std::span<const uint8_t>(audio.data() + at, std::min<size_t>(3200, audio.size() - at)));
    std::this_thread::sleep_for(20ms);
  }
  run(utterance->finish());
  expectOneFinal(recorder.taken(), kPhrases[0]);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ((std::vector<std::string>{WisprFlow::switchMicCommand(), "start-hands-free", "stop-hands-free"}), commands());
  EXPECT_FALSE(WisprFlowUtterance::busy());
  auto health = WisprFlowHealth::shared().snapshot();
  EXPECT_EQ(0u, health.lastStatus->rfind("Last dictation: ", 0)) << *health.lastStatus;
  EXPECT_NE(std::string::npos, health.lastStatus->find(" s (" + std::to_string(kPhrases[0].size()) + " chars)"));
  EXPECT_FALSE(health.lastError);
  EXPECT_TRUE(eventually([&] { return clipboard() == "written before the dictation"; }, 5s));
  auto delivered = recorder.taken().size();
  run(utterance->cancel());  // after the end: nothing more
  EXPECT_EQ(delivered, recorder.taken().size());
  EXPECT_EQ(3u, commands().size());
}

TEST_F(WisprFlowDictation, AProgramThatNeverRecordsLeavesTheResultToThePreview) {
  install();
  set("FAKE_WISPR_FLOW_IGNORE_MIC", "1");
  startProgram();
  Recorder recorder;
  auto utterance = start(recorder, nullptr, preview());
  ASSERT_TRUE(utterance);
  utterance->feed(spoken(kPhrases[2]));
  run(utterance->finish());
  expectOneFinal(recorder.taken(), kPhrases[2]);
  // The device was new: one retry of the switch before giving up.
  auto switchMic = WisprFlow::switchMicCommand();
  EXPECT_EQ((std::vector<std::string>{switchMic, "start-hands-free", "stop-hands-free", switchMic, "start-hands-free",
                                      "stop-hands-free"}),
            commands());
  auto health = WisprFlowHealth::shared().snapshot();
  EXPECT_EQ("Last dictation fell back to local speech", health.lastStatus);
  EXPECT_EQ("Wispr Flow did not open Ombrel Quest Microphone. Check that Wispr Flow is signed in and has Microphone "
            "permission.",
            health.lastError);
  EXPECT_FALSE(WisprFlowUtterance::busy());
}

TEST_F(WisprFlowDictation, MissingProgramAndCancelWhileListening) {
  Recorder recorder;
  EXPECT_EQ(nullptr, start(recorder, nullptr, preview()));
  EXPECT_EQ("Wispr Flow is not installed on this computer.", WisprFlowHealth::shared().snapshot().lastError);

  install();
  startProgram();
  auto utterance = start(recorder, nullptr, preview());
  ASSERT_TRUE(utterance);
  utterance->feed(spoken(kPhrases[1]));
  ASSERT_TRUE(eventually([&] { return commands().size() >= 2; }, 10s));
  run(utterance->cancel());
  // Hands-free dictation is stopped (by the cancel, or by the setup it cut short).
  EXPECT_TRUE(eventually([&] { return commands().back() == "stop-hands-free"; }, 10s));
  EXPECT_FALSE(WisprFlowUtterance::busy());
  auto seen = recorder.taken().size();
  run(utterance->finish());  // after a cancel: returns at once, delivers nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen, recorder.taken().size());
  for (const auto& update : recorder.taken()) EXPECT_FALSE(update.done);
}

TEST_F(WisprFlowDictation, TheSelfTestDictatesItsPhraseAndRecordsTheOutcome) {
  auto& health = WisprFlowHealth::shared();
  std::filesystem::path link = dir.path() + "/link";
  std::filesystem::create_directories(link);
  auto finished = [&] { return eventually([&] { return !health.snapshot().testing; }, 60s); };
  auto message = [&] { return (*health.snapshot().testResult)["message"].get<std::string>(); };

  WisprFlow::setExtensionCheck([] { return false; });
  WisprFlow::runSelfTest(link);
  ASSERT_TRUE(finished());
  EXPECT_EQ("Install and enable the Wispr Flow extension in Ombrel Desktop.", message());
  WisprFlow::setExtensionCheck([] { return true; });
  WisprFlow::runSelfTest(link);
  ASSERT_TRUE(finished());
  EXPECT_EQ("Wispr Flow is not installed in /Applications.", message());
  install();
  WisprFlow::runSelfTest(link);
  ASSERT_TRUE(finished());
  EXPECT_EQ("Enable Wispr Flow first before testing.", message());

  // The program knows the test's phrase, words the general dictionary lacks included.
  std::string phrase = "testing ombrel with wispr flow";
  std::string grammar = dir.path() + "/selftest.gram", dictionary = dir.path() + "/selftest.dict";
  ombrel::testing::writeGrammar(grammar, {phrase});
  ombrel::testing::writeDictionary(dictionary, {phrase});
  std::ofstream(dictionary, std::ios::app) << "ombrel AA M B R AH L\nombrel(2) AO M B R EH L\nwispr W IH S P ER\n";
  set("OMBREL_SPEECH_GRAMMAR", grammar);
  set("FAKE_WISPR_FLOW_DICTIONARY", dictionary);
  startProgram();
  std::ofstream(link / "speech-sharing-v1-wispr-flow") << "1712345678\n";
  WisprFlow::runSelfTest(link);
  WisprFlow::runSelfTest(link);  // one at a time: ignored
  ASSERT_TRUE(finished());
  auto result = *health.snapshot().testResult;
  EXPECT_EQ(true, result["ok"]) << result << "\nThe program's log:\n" << programLog();
  EXPECT_EQ(0u, message().rfind("Received \"" + phrase + "\" in ", 0)) << message();
  EXPECT_EQ(message(), health.snapshot().lastStatus);
  EXPECT_EQ(3u, commands().size());  // one dictation
  WisprFlow::setExtensionCheck({});
}

}  // namespace
