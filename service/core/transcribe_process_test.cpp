// The transcribe test mode of the real service program: a spoken file in,
// one "FINAL: " line out; the failures it reports; the realtime service (a
// fake one on 127.0.0.1) with the on-device recognizer taking over when it
// drops the session.
#include <gtest/gtest.h>

#include "tests/fake-scribe/fake_scribe_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/spoken_phrases.hpp"

using ombrel::testing::ChildProcess;

namespace {

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

TEST(TranscribeMode, PrintsTheFinalTranscriptOrWhyNot) {
  ombrel::testing::TempDir dir;
  std::vector<std::string> phrases = {"open the terminal window", "show me the weather today"};
  std::string grammar = dir.path() + "/phrases.gram", wav = dir.path() + "/it.wav", stereo = dir.path() + "/stereo.wav";
  ombrel::testing::writeGrammar(grammar, phrases);
  ASSERT_TRUE(ombrel::testing::speakToWav(phrases[1], wav));
  ASSERT_TRUE(ombrel::testing::speakToWav(phrases[0], stereo, 44100, 2));
  struct Case {
    std::vector<std::string> arguments;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"--transcribe", wav}, 0, "FINAL: show me the weather today\n", "transcribing with the on-device recognizer"},
      {{"--transcribe", stereo}, 0, "FINAL: open the terminal window\n", "final=\"\" volatile=\"open"},
      {{"--transcribe", wav, "--recognizer", "wispr-flow"}, 0, "FINAL: show me the weather today\n",
       "utterance 1: Wispr Flow is not installed on this computer."},
      {{"--transcribe", wav, "--locale", "de-DE"}, 1, "",
       "speech unavailable: SpeechTranscriber is not available on this computer"},
      {{"--transcribe", dir.path() + "/missing.wav"}, 1, "", "speech unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1] + (c.arguments.size() > 2 ? " " + c.arguments[2] : ""));
    ChildProcess::Options options;
    options.arguments = {kService};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.environment = {{"HOME", dir.path()},
                           {"XDG_DATA_HOME", dir.path() + "/data"},
                           {"OMBREL_SPEECH_GRAMMAR", grammar},
                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                           {"ELEVENLABS_API_KEY", ""}};
    options.pipeStdin = false;
    ChildProcess service(options);
    EXPECT_EQ(c.exit, service.waitExit(std::chrono::seconds(60))) << service.stderrText();
    EXPECT_EQ(c.out, service.stdoutText());
    EXPECT_NE(std::string::npos, service.stderrText().find(c.err)) << service.stderrText();
  }
}

// With an API key the realtime service transcribes; its text is the final
// transcript, or the on-device recognizer's when the service drops the session.
TEST(TranscribeMode, RealtimeServiceWithTheOnDeviceRecognizerTakingOver) {
  using ombrel::tests::FakeScribeServer;
  ombrel::testing::TempDir dir;
  std::vector<std::string> phrases = {"open the terminal window", "show me the weather today"};
  std::string grammar = dir.path() + "/phrases.gram", wav = dir.path() + "/it.wav";
  ombrel::testing::writeGrammar(grammar, phrases);
  ASSERT_TRUE(ombrel::testing::speakToWav(phrases[1], wav));
  const std::string key = "transcribe-key-8c2e41";
  struct Case {
    std::string name;
    FakeScribeServer::Script script;
    std::vector<std::string> extra;
    std::string out, err;
  } cases[] = {
      {"service", {.committedText = "from the realtime service"}, {},
       "FINAL: from the realtime service\n", "transcribing with ElevenLabs scribe_v2_realtime"},
      {"wispr flow missing", {.committedText = "from the realtime service"}, {"--recognizer", "wispr-flow"},
       "FINAL: from the realtime service\n", "transcribing with ElevenLabs scribe_v2_realtime"},
      {"dropped", {.dropAfter = 3, .drop = FakeScribeServer::Drop::abrupt}, {},
       "FINAL: show me the weather today\n", "the on-device recognizer takes over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScribeServer server;
    server.setScript(c.script);
    ChildProcess::Options options;
    options.arguments = {kService, "--transcribe", wav};
    options.arguments.insert(options.arguments.end(), c.extra.begin(), c.extra.end());
    options.environment = {{"HOME", dir.path()},
                           {"XDG_DATA_HOME", dir.path() + "/data"},
                           {"OMBREL_SPEECH_GRAMMAR", grammar},
                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                           {"ELEVENLABS_API_KEY", key},
                           {"OMBREL_ELEVENLABS_API_BASE", server.base()}};
    options.pipeStdin = false;
    ChildProcess service(options);
    EXPECT_EQ(0, service.waitExit(std::chrono::seconds(60))) << service.stderrText();
    EXPECT_EQ(c.out, service.stdoutText()) << service.stderrText();
    EXPECT_NE(std::string::npos, service.stderrText().find(c.err)) << service.stderrText();
    EXPECT_EQ(std::string::npos, service.stderrText().find(key));

    // The query and the audio as the service got them: 100 ms pieces sent on
    // as they come, the commit on the last slice.
    auto sessions = server.sessions();
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(key, sessions[0].apiKey);
    EXPECT_TRUE(sessions[0].target.starts_with(
        "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual"
        "&no_verbatim=true&language_code=en&keyterms=Claude&"))
        << sessions[0].target;
    const auto& chunks = sessions[0].chunks;
    ASSERT_FALSE(chunks.empty());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].audio.size(), 32000u) << i;
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].audio.size(), 3200u) << i;
      }
    }
    if (c.script.drop == FakeScribeServer::Drop::none) {
      EXPECT_TRUE(chunks.back().message["commit"].get<bool>());
      size_t total = 0;
      for (const auto& chunk : chunks) total += chunk.audio.size();
      EXPECT_EQ(ombrel::testing::wavSamples(wav).size(), total);
    }
  }
}

}  // namespace
