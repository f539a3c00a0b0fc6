// Dictation through the stand-in Wispr Flow program in the real service
// program, on a private X server and sound server: after a captured paste the
// service runs on and answers a new client, the clipboard holds what it held
// before, and a program the service launched has none of the service's
// streams, so a pipe from the service ends when the service does.
#include "service/speech/dictation_test_support.hpp"

using namespace ombrel::speech::testing;

namespace {

const std::string kPhrase = kDictatedPhrase;
const std::string kTestPhrase = ombrel::testing::kWisprFlowSelfTestPhrase;
const std::string kEarlier = "copied earlier";

class LaunchedDictation : public DictationService {
 protected:
  // Where a process's standard streams lead.
  static std::vector<std::string> streamsOf(pid_t pid) {
    std::vector<std::string> targets;
    for (int fd = 0; fd < 3; ++fd) {
      std::error_code error;
      targets.push_back(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error));
    }
    return targets;
  }

  // The desktop app asks for the self test twice; its result message.
  std::optional<std::string> selfTestTwice() {
    auto app = desktopApp();
    return selfTest(*app, 2);  // the second while the first runs: ignored
  }
};

// A dictation and the self test, each with the program already running and
// with the program launched by the service: every one ends in a captured
// paste, the clipboard comes back, the virtual microphone closes later, and
// the service runs on.
TEST_F(LaunchedDictation, AfterACapturedPasteTheServiceRunsOnAndTheClipboardComesBack) {
  struct Case {
    std::string name;
    bool launched;  // by the service, else started before it
    bool selfTest;  // else a client's dictation
  } cases[] = {{"dictation, program launched by the service", true, false},
               {"dictation, program running", false, false},
               {"self test, program launched by the service", true, true},
               {"self test, program running", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopProgram();
    if (!c.launched) startProgram();
    display.run({"sh", "-c", "printf '" + kEarlier + "' | xclip -selection clipboard"});
    ASSERT_TRUE(eventually([&] { return clipboard() == kEarlier; }));
    start(environment);
    ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 60s)) << service->stderrText();

    if (c.selfTest) {
      auto message = selfTestTwice();
      ASSERT_TRUE(message) << service->stderrText();
      EXPECT_EQ(0u, message->rfind("Received \"" + kTestPhrase + "\" in ", 0))
          << *message << "\n" << ombrel::testing::readTextFile(dir.path() + "/wispr/commands.log");
    } else {
      EXPECT_EQ(kPhrase, dictate(7).value_or("(none)")) << service->stderrText();
      EXPECT_TRUE(service->waitForStderr("utterance 7: Wispr Flow pasted 25 chars ("));
    }
    if (c.launched) { EXPECT_TRUE(service->waitForStderr("starting Wispr Flow")) << service->stderrText(); }
    EXPECT_TRUE(eventually([&] { return clipboard() == kEarlier; }, 10s)) << clipboard();
    // A launched program has none of the service's streams.
    auto pid = programPid();
    ASSERT_TRUE(pid);
    if (c.launched) {
      EXPECT_EQ((std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}), streamsOf(*pid));
    }
    // The device closes 15 s after the dictation; the service lives on.
    EXPECT_TRUE(service->waitForStderr("wispr flow: Ombrel Quest Microphone closed", 30s)) << service->stderrText();
    EXPECT_EQ(std::nullopt, service->waitExit(0ms)) << service->stderrText();
    client(nlohmann::json::object());
    // A second dictation after it all.
    EXPECT_EQ(kPhrase, dictate(8).value_or("(none)"))
        << service->stderrText() << ombrel::testing::readTextFile(dir.path() + "/wispr/commands.log");
    EXPECT_TRUE(eventually([&] { return clipboard() == kEarlier; }, 10s)) << clipboard();
    service->signal(SIGTERM);
    EXPECT_EQ(0, service->waitExit(30s)) << service->stderrText();
  }
}

// `--transcribe` through a program it launched: a pipe from the service ends
// with the service, while the program runs on.
TEST_F(LaunchedDictation, APipeFromTheTranscribeModeEndsWhileTheLaunchedProgramRuns) {
  auto options = this->options({"--transcribe", wav, "--recognizer", "wispr-flow"}, environment);
  std::vector<std::string> command = options.arguments;
  options.arguments = {"/bin/sh", "-c", "\"$@\" 2>&1 | cat", "sh"};
  options.arguments.insert(options.arguments.end(), command.begin(), command.end());
  options.pipeStdin = false;
  ChildProcess pipeline(options);
  EXPECT_EQ(0, pipeline.waitExit(120s)) << pipeline.stdoutText();
  EXPECT_NE(std::string::npos, pipeline.stdoutText().find("FINAL: " + kPhrase + "\n")) << pipeline.stdoutText();
  EXPECT_NE(std::string::npos, pipeline.stdoutText().find("starting Wispr Flow")) << pipeline.stdoutText();
  EXPECT_TRUE(programPid());
}

// `--transcribe` through the running program puts the user's clipboard back
// and it stays after the mode has ended, until the user copies something else.
TEST_F(LaunchedDictation, TheTranscribeModeGivesTheClipboardBackForGood) {
  startProgram();
  setClipboard(kEarlier);
  ChildProcess transcribe(options({"--transcribe", wav, "--recognizer", "wispr-flow"}, environment));
  EXPECT_EQ(0, transcribe.waitExit(120s)) << transcribe.stderrText();
  EXPECT_EQ("FINAL: " + kPhrase + "\n", transcribe.stdoutText()) << transcribe.stderrText();
  EXPECT_NE(std::string::npos, transcribe.stderrText().find("utterance 1: Wispr Flow pasted 25 chars ("));
  EXPECT_EQ(kEarlier, clipboard()) << transcribe.stderrText();
  // What keeps it there gives way to the user's next copy.
  setClipboard("copied later");
  EXPECT_TRUE(eventually([&] { return keepers() == 0; }, 10s));
  EXPECT_EQ("copied later", clipboard());
}

}  // namespace
