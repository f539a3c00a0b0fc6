#pragma once
// The real service program dictating through the stand-in Wispr Flow program
// on a private X server and sound server, as a user's desk has them: a
// focused xterm that the user types in, a clipboard the user filled, local
// clients of the main port (a headset's connection, the desktop app).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "service/speech/speech_utterance.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/occurrences.hpp"
#include "tests/support/real_service.hpp"
#include "tests/support/sound_server.hpp"
#include "tests/support/spoken_phrases.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/wispr_flow_home.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel::speech::testing {

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::eventually;
using namespace std::chrono_literals;

inline const std::string kDictatedPhrase = "show me the weather today";

class DictationService : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    sound = std::make_unique<ombrel::testing::SoundServerProcess>();
    auto home = ombrel::testing::prepareWisprFlowHome(dir.path(), kDictatedPhrase, display.name());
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
  // The commands the program received, one a line.
  std::vector<std::string> commands() {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() + "/wispr/commands.log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
  }
  size_t countOf(const std::string& command) {
    auto all = commands();
    return static_cast<size_t>(std::count(all.begin(), all.end(), command));
  }
  std::string programLog() { return ombrel::testing::readTextFile(dir.path() + "/wispr/commands.log"); }
  // How many times the program noted `note` ("hearing sound", "started", ...).
  size_t notes(const std::string& note) { return ombrel::testing::occurrences(programLog(), "# " + note); }

  std::string clipboard() { return display.run({"xclip", "-selection", "clipboard", "-o"}); }
  // Processes of the service program that keep this X display's clipboard.
  int keepers() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // (A process that ends while it is read makes the stream throw: it is no keeper.)
      auto read = [&](const char* name) {
        try {
          std::ifstream in(entry.path() / name, std::ios::binary);
          return std::string((std::istreambuf_iterator<char>(in)), {});
        } catch (const std::exception&) {
          return std::string();
        }
      };
      if (read("cmdline") != kService + '\0' + "--keep-clipboard" + '\0') continue;
      if (("\0" + read("environ")).find("\0DISPLAY=" + display.name() + '\0') != std::string::npos) ++count;
    }
    return count;
  }
  void setClipboard(const std::string& text) {
    display.run({"sh", "-c", "printf '%s' \"$1\" | xclip -selection clipboard", "sh", text});
    ASSERT_TRUE(eventually([&] { return clipboard() == text; }));
  }
  std::string focused() { return trimmed(display.run({"xdotool", "getwindowfocus"})); }
  // The user's window, with the keyboard focus.
  std::string focusedXterm(const std::string& title) {
    std::string window = std::to_string(display.xterm(title));
    display.run({"xdotool", "windowfocus", "--sync", window});
    EXPECT_TRUE(eventually([&] { return focused() == window; }));
    return window;
  }

  std::unique_ptr<Peer> client(nlohmann::json hello = nlohmann::json::object()) {
    auto peer = std::make_unique<Peer>(mainPort);
    peer->hello(hello);
    EXPECT_TRUE(peer->nextOf(hello.contains("client") ? Kind::castEvent : Kind::welcome, 10s)) << service->stderrText();
    return peer;
  }
  std::unique_ptr<Peer> desktopApp() {
    return client({{"client", "ombrel-mac-app"}, {"protocol", 1}, {"desktop_settings", true}});
  }

  // The start, the phrase's audio `times` over in 100 ms pieces and the
  // finish of a dictation. The pieces go at once (as a headset sends what it
  // recorded while the link was slow), or `pause` apart (100 ms: its live pace).
  void sayPhrase(Peer& peer, uint32_t id, int times = 1, std::chrono::milliseconds pause = 0ms) {
    auto once = ombrel::testing::wavSamples(wav);
    std::vector<uint8_t> audio;
    for (int i = 0; i < times; ++i) audio.insert(audio.end(), once.begin(), once.end());
    peer.send(Kind::speechStart, id, R"({"sampleRate":16000,"channels":1,"recognizer":"wispr-flow"})");
    for (size_t at = 0; at < audio.size(); at += 3200) {
      peer.send(Kind::speechAudio, id, Bytes(audio.begin() + long(at), audio.begin() + long(std::min(audio.size(), at + 3200))));
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    peer.send(Kind::speechFinish, id);
  }
  // The final text of `id` (frames of other ids and kinds are skipped).
  std::optional<std::string> finalOf(Peer& peer, uint32_t id, std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = peer.nextOf(Kind::speechTranscript, left);
      if (!frame) return std::nullopt;
      auto body = json(*frame);
      if (frame->id == id && body["done"] == true) return body["final"].get<std::string>();
    }
  }
  // A dictation on `peer` (a new client when none); its final text.
  std::optional<std::string> dictate(uint32_t id, Peer* peer = nullptr) {
    std::unique_ptr<Peer> own;
    if (!peer) {
      own = client();
      peer = own.get();
    }
    sayPhrase(*peer, id);
    return finalOf(*peer, id);
  }

  // The Wispr Flow member of the speech status, as the desktop app gets it now.
  std::optional<nlohmann::json> wisprStatus(Peer& app) {
    app.send(Kind::speechAction, 90, R"({"action":"refresh"})");
    auto frame = app.nextOf(Kind::speechStatus, 10s);
    if (!frame) return std::nullopt;
    return json(*frame)["wispr_flow"];
  }

  // The desktop app asks for the self test `times` times in a row; the
  // result message of the one test that runs.
  std::optional<std::string> selfTest(Peer& app, int times = 1) {
    for (int i = 0; i < times; ++i) app.send(Kind::speechAction, uint32_t(3 + i), R"({"action":"wispr_test"})");
    bool begun = false;
    while (auto frame = app.nextOf(Kind::speechStatus, 90s)) {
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

}  // namespace ombrel::speech::testing
