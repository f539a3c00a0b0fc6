// Dictation through the stand-in Wispr Flow program in the real service
// program, on a private X server and sound server: after a captured paste the
// service runs on and answers a new client, the clipboard holds what it held
// before, and a program the service launched has none of the service's
// streams, so a pipe from the service ends when the service does.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/real_service.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sound_server.hpp"
#include "tests/support/spoken_phrases.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/wispr_flow_home.hpp"
#include "tests/support/x_display.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

const std::string kPhrase = "show me the weather today";
const std::string kTestPhrase = ombrel::testing::kWisprFlowSelfTestPhrase;
const std::string kEarlier = "copied earlier";

class LaunchedDictation : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    sound = std::make_unique<ombrel::testing::SoundServerProcess>();
    auto home = ombrel::testing::prepareWisprFlowHome(dir.path(), kPhrase, display.name());
    ASSERT_FALSE(home.wav.empty());
    wav = home.wav;
    program = ombrel::testing::installWisprFlowProgram(dir.path());
    environment = sound->environment();
    for (const auto& [name, value] : home.environment) environment[name] = value;
    environment["ELEVENLABS_API_KEY"] = "";
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";
  }
  void TearDown() override { stopProgram(); }

  // The program as the user would have started it, before the service.
  void startProgram() {
    ChildProcess::Options options;
    options.arguments = {program};
    options.environment = environment;
    options.environment["XDG_DATA_HOME"] = dir.path() + "/data";
    options.pipeStdin = false;
    running = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() + "/wispr/control.sock"); }));
  }
  // The running program's process id, from the file it writes at start.
  std::optional<pid_t> programPid() {
    std::ifstream in(dir.path() + "/wispr/pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }
  // Ends the program, whoever started it.
  void stopProgram() {
    running.reset();
    if (auto pid = programPid()) {
      ::kill(*pid, SIGTERM);
      eventually([&] { return !programPid(); }, 10s);
    }
    std::filesystem::remove(dir.path() + "/wispr/pid");
    std::filesystem::remove(dir.path() + "/wispr/control.sock");
  }
  // Where a process's standard streams lead.
  static std::vector<std::string> streamsOf(pid_t pid) {
    std::vector<std::string> targets;
    for (int fd = 0; fd < 3; ++fd) {
      std::error_code error;
      targets.push_back(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error));
    }
    return targets;
  }

  std::string clipboard() { return display.run({"xclip", "-selection", "clipboard", "-o"}); }

  std::unique_ptr<Peer> client(nlohmann::json hello) {
    auto peer = std::make_unique<Peer>(mainPort);
    peer->hello(hello);
    EXPECT_TRUE(peer->nextOf(hello.contains("client") ? Kind::castEvent : Kind::welcome, 10s)) << service->stderrText();
    return peer;
  }

  // A local client's dictation with "wispr-flow"; its final text.
  std::optional<std::string> dictate(uint32_t id) {
    auto peer = client(nlohmann::json::object());
    auto audio = ombrel::testing::wavSamples(wav);
    peer->send(Kind::speechStart, id, R"({"sampleRate":16000,"channels":1,"recognizer":"wispr-flow"})");
    for (size_t at = 0; at < audio.size(); at += 3200)
      peer->send(Kind::speechAudio, id, Bytes(audio.begin() + long(at), audio.begin() + long(std::min(audio.size(), at + 3200))));
    peer->send(Kind::speechFinish, id);
    while (auto frame = peer->nextOf(Kind::speechTranscript, 60s)) {
      auto body = json(*frame);
      if (frame->id == id && body["done"] == true) return body["final"].get<std::string>();
    }
    return std::nullopt;
  }

  // The desktop app asks for the self test twice; its result message.
  std::optional<std::string> selfTestTwice() {
    auto app = client({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
    app->send(Kind::speechAction, 3, R"({"action":"wispr_test"})");
    app->send(Kind::speechAction, 4, R"({"action":"wispr_test"})");  // one at a time: ignored
    bool begun = false;
    while (auto frame = app->nextOf(Kind::speechStatus, 90s)) {
      auto wispr = json(*frame)["wispr_flow"];
      begun = begun || wispr.value("testing", false);
      if (begun && !wispr.value("testing", true) && wispr.contains("test_result"))
        return wispr["test_result"]["message"].get<std::string>();
    }
    return std::nullopt;
  }

  ombrel::testing::XDisplay display{ombrel::testing::XDisplay::Options{.windowManager = false}};
  std::unique_ptr<ombrel::testing::SoundServerProcess> sound;
  std::unique_ptr<ChildProcess> running;
  std::map<std::string, std::string> environment;
  std::string program, wav;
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

}  // namespace
