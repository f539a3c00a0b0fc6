// Dictation through Wispr Flow in the real service program: a headset through
// the TLS link relay asks for the "wispr-flow" recognizer, the stand-in
// program records the virtual microphone and pastes the words, and the desktop
// app runs the self test and sees its result in the speech status. Without
// the program, the on-device recognizer answers and the texts say why.
#include <sys/wait.h>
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

namespace {

const std::string kPhrase = "show me the weather today";
const std::string kTestPhrase = ombrel::testing::kWisprFlowSelfTestPhrase;

class WisprFlowService : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    sound = std::make_unique<ombrel::testing::SoundServerProcess>();
    auto home = ombrel::testing::prepareWisprFlowHome(dir.path(), kPhrase, display.name());
    ASSERT_FALSE(home.wav.empty());
    wav = home.wav;
    environment = sound->environment();
    for (const auto& [name, value] : home.environment) environment[name] = value;
  }

  void installProgram() {
    std::string program = ombrel::testing::installWisprFlowProgram(dir.path());
    auto env = environment;
    env["XDG_DATA_HOME"] = dir.path() + "/data";
    ChildProcess::Options options;
    options.arguments = {program};
    options.environment = env;
    options.pipeStdin = false;
    programProcess = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() + "/wispr/control.sock"); }));
  }

  std::string clipboard() { return display.run({"xclip", "-selection", "clipboard", "-o"}); }

  // Transcripts of one utterance up to the one marked done.
  std::vector<nlohmann::json> dictate(Headset& headset, uint32_t id) {
    auto audio = ombrel::testing::wavSamples(wav);
    headset.send(Kind::speechStart, id, R"({"sampleRate":16000,"channels":1,"recognizer":"wispr-flow"})");
    for (size_t at = 0; at < audio.size(); at += 3200)
      headset.send(Kind::speechAudio, id,
                   std::string_view(reinterpret_cast<const char*>(audio.data()) + at, std::min<size_t>(3200, audio.size() - at)));
    headset.send(Kind::speechFinish, id);
    std::vector<nlohmann::json> transcripts;
    while (auto frame = headset.wait(Kind::speechTranscript, 30s)) {
      EXPECT_EQ(id, frame->id);
      transcripts.push_back(nlohmann::json::parse(frame->text()));
      if (transcripts.back()["done"] == true) break;
    }
    return transcripts;
  }

  // The Wispr Flow status of speech status broadcasts, up to one that `done` accepts.
  std::optional<nlohmann::json> statusUntil(Peer& app, const std::function<bool(const nlohmann::json&)>& done) {
    while (auto frame = app.nextOf(Kind::speechStatus, 60s)) {
      auto wispr = json(*frame)["wispr_flow"];
      if (done(wispr)) return wispr;
    }
    return std::nullopt;
  }

  ombrel::testing::XDisplay display{ombrel::testing::XDisplay::Options{.windowManager = false}};
  std::unique_ptr<ombrel::testing::SoundServerProcess> sound;
  std::unique_ptr<ChildProcess> programProcess;
  std::map<std::string, std::string> environment;
  std::string wav;
};

TEST_F(WisprFlowService, AHeadsetsDictationIsThePastedTextAndTheSelfTestIsBroadcast) {
  installProgram();
  display.run({"sh", "-c", "printf 'copied earlier' | xclip -selection clipboard"});
  start(environment);
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 30s)) << service->stderrText();

  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({})");
  auto welcome = nlohmann::json::parse(headset.wait(Kind::welcome)->text());
  EXPECT_EQ(true, welcome["wispr_flow_installed"]);
  EXPECT_EQ(true, welcome["wispr_flow_enabled"]);
  EXPECT_EQ(true, welcome["wispr_flow_available"]);

  auto transcripts = dictate(headset, 11);
  ASSERT_FALSE(transcripts.empty()) << service->stderrText();
  EXPECT_EQ(nlohmann::json({{"final", kPhrase}, {"volatile", ""}, {"done", true}}), transcripts.back());
  for (size_t i = 0; i + 1 < transcripts.size(); ++i) EXPECT_EQ(false, transcripts[i]["done"]);
  EXPECT_TRUE(service->waitForStderr(": utterance 11 started (Wispr Flow)"));
  EXPECT_TRUE(service->waitForStderr("utterance 11: Wispr Flow pasted 25 chars ("));
  EXPECT_TRUE(eventually([&] { return clipboard() == "copied earlier"; }, 5s));

  auto appPeer = app();
  appPeer->send(Kind::speechAction, 3, R"({"action":"wispr_test"})");
  auto pending = statusUntil(*appPeer, [](const nlohmann::json& w) { return w.value("testing", false); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(true, (*pending)["test_result"]["pending"]);
  auto result = statusUntil(*appPeer, [](const nlohmann::json& w) { return !w.value("testing", true); });
  ASSERT_TRUE(result) << service->stderrText();
  EXPECT_EQ(true, (*result)["test_result"]["ok"])
      << *result << "\nThe program's log:\n"
      << ombrel::testing::readTextFile(dir.path() + "/wispr/commands.log") << "\nThe service's log:\n"
      << service->stderrText();
  auto message = (*result)["test_result"]["message"].get<std::string>();
  EXPECT_EQ(0u, message.rfind("Received \"" + kTestPhrase + "\" in ", 0)) << message;
  EXPECT_EQ(message, (*result)["last_status"]);
  for (const char* key : {"installed", "running", "consent", "extension_enabled", "audio_capture_ready"})
    EXPECT_EQ(true, (*result)[key]) << key;
  EXPECT_EQ(false, (*result)["busy"]);

  // The virtual microphone stays open a while after a dictation; an orderly
  // stop removes it.
  auto sources = [&] { return sound->pactl({"list", "short", "sources"}); };
  EXPECT_NE(std::string::npos, sources().find("dev.brevant.ombrel.quest-microphone." + std::to_string(service->pid())));
  service->signal(SIGTERM);
  EXPECT_EQ(0, service->waitExit());
  EXPECT_EQ(std::string::npos, sources().find("dev.brevant.ombrel.quest-microphone."));
}

TEST_F(WisprFlowService, WithoutTheProgramTheOnDeviceRecognizerAnswersAndTheTextsSayWhy) {
  // A virtual microphone left by a run that is gone is swept away at start-up.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::string left = "dev.brevant.ombrel.quest-microphone." + std::to_string(gone);
  sound->pactl({"load-module", "module-null-sink", "sink_name=" + left + ".sink"});
  sound->pactl({"load-module", "module-remap-source", "source_name=" + left, "master=" + left + ".sink.monitor"});
  ASSERT_NE(std::string::npos, sound->pactl({"list", "short", "sources"}).find(left));
  start(environment);
  EXPECT_TRUE(service->waitForStderr("wispr flow: removed a Ombrel Quest Microphone left by an earlier run"));
  EXPECT_EQ(std::string::npos, sound->pactl({"list", "short", "modules"}).find(left));
  ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 30s)) << service->stderrText();
  Headset headset(*this);
  headset.send(Kind::hello, 0, R"({})");
  auto welcome = nlohmann::json::parse(headset.wait(Kind::welcome)->text());
  EXPECT_EQ(false, welcome["wispr_flow_installed"]);
  EXPECT_EQ(true, welcome["wispr_flow_enabled"]);
  EXPECT_EQ(false, welcome["wispr_flow_available"]);

  auto transcripts = dictate(headset, 11);
  ASSERT_FALSE(transcripts.empty()) << service->stderrText();
  EXPECT_EQ(kPhrase, transcripts.back()["final"]);
  EXPECT_TRUE(service->waitForStderr("utterance 11: Wispr Flow is not installed on this computer."));
  EXPECT_TRUE(service->waitForStderr(": utterance 11 started (Pocketsphinx)"));

  auto appPeer = app();
  appPeer->send(Kind::speechAction, 3, R"({"action":"wispr_test"})");
  auto result = statusUntil(*appPeer, [](const nlohmann::json& w) {
    return w.contains("test_result") && w["test_result"]["pending"] == false && !w["testing"].get<bool>();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(nlohmann::json({{"ok", false}, {"pending", false}, {"message", "Wispr Flow is not installed in /Applications."}}),
            (*result)["test_result"]);
  EXPECT_EQ("Wispr Flow is not installed in /Applications.", (*result)["last_error"]);
  EXPECT_EQ("Last dictation fell back to local speech", (*result)["last_status"]);
}

}  // namespace

TEST_F(WisprFlowService, TheTranscribeModeDictatesAFileThroughTheProgram) {
  installProgram();
  ChildProcess transcribe(options({"--transcribe", wav, "--recognizer", "wispr-flow"}, environment));
  EXPECT_EQ(0, transcribe.waitExit(std::chrono::seconds(60))) << transcribe.stderrText();
  EXPECT_EQ("FINAL: " + kPhrase + "\n", transcribe.stdoutText());
  EXPECT_NE(std::string::npos, transcribe.stderrText().find("transcribing with Wispr Flow"));
  EXPECT_NE(std::string::npos, transcribe.stderrText().find("utterance 1: Wispr Flow pasted 25 chars ("));
}
