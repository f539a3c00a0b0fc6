// The transcribe test mode of the real service program: a spoken file in,
// one "FINAL: " line out; the failures it reports.
#include <gtest/gtest.h>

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
       "utterance 1: Wispr Flow is not installed on this Mac."},
      {{"--transcribe", wav, "--locale", "de-DE"}, 1, "",
       "speech unavailable: SpeechTranscriber is not available on this Mac"},
      {{"--transcribe", dir.path() + "/missing.wav"}, 1, "", "speech unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1] + (c.arguments.size() > 2 ? " " + c.arguments[2] : ""));
    ChildProcess::Options options;
    options.arguments = {kService};
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.environment = {{"HOME", dir.path()}, {"XDG_DATA_HOME", dir.path() + "/data"}, {"OMBREL_SPEECH_GRAMMAR", grammar}};
    options.pipeStdin = false;
    ChildProcess service(options);
    EXPECT_EQ(c.exit, service.waitExit(std::chrono::seconds(60))) << service.stderrText();
    EXPECT_EQ(c.out, service.stdoutText());
    EXPECT_NE(std::string::npos, service.stderrText().find(c.err)) << service.stderrText();
  }
}

}  // namespace
