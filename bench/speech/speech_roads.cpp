/*
 * Runs each road in a child process and returns the text that comes back, with an empty optional
 * for a failure and an empty string for a run that succeeded but gave no words. The two one-shot
 * roads wait for the program to exit and then read its standard output. The dictation road keeps
 * one service and one connected client across utterances, so its constructor must complete the
 * start-up before dictate can send audio.
 */
#include "speech_roads.hpp"

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/service_hub_server.hpp"

namespace ombrel::bench {

using namespace std::chrono_literals;
using ombrel::service::Kind;
using ombrel::testing::ChildProcess;

namespace {

const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

// A private home with no ElevenLabs key, no session bus (so no Secret
// Service) and no grammar: the built-in recognizer with its general model.
std::map<std::string, std::string> serviceEnvironment(const std::string& home) {
  std::filesystem::create_directories(home);
  return {{"HOME", home},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"OMBREL_SETTINGS_FILE", home + "/settings/quest-settings.json"},
          {"OMBREL_SPEECH_GRAMMAR", ""},
          {"ELEVENLABS_API_KEY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", ""},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/no-bus"}};
}

}  // namespace

std::optional<std::string> transcribeWithService(const std::string& wav, const std::string& home) {
  ChildProcess service({{kService, "--transcribe", wav}, serviceEnvironment(home), false, {}});
  if (service.waitExit(300s) != 0) return std::nullopt;
  std::istringstream out(service.stdoutText());
  // Seven is the length of the "FINAL: " prefix, so "FINAL: go forward" gives "go forward". The
  // first such line wins, and an exit code of 0 without one still counts as a failure.
  for (std::string line; std::getline(out, line);)
    if (line.rfind("FINAL: ", 0) == 0) return line.substr(7);
  return std::nullopt;
}

std::optional<std::string> pocketsphinxContinuous(const std::string& wav) {
  const std::string program = "/usr/bin/pocketsphinx_continuous";
  if (!std::filesystem::exists(program)) return std::nullopt;
  ChildProcess decoder({{program, "-infile", wav, "-logfn", "/dev/null"}, {}, false, {}});
  if (decoder.waitExit(300s) != 0) return std::nullopt;
  std::istringstream out(decoder.stdoutText());
  std::string text;
  for (std::string line; std::getline(out, line);) text += (text.empty() ? "" : " ") + line;
  return text;
}

MainPortDictation::MainPortDictation(const std::string& home) {
  uint16_t port = ombrel::testing::freePort();
  service_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {kService, "--port", std::to_string(port), "--link-port", "0", "--tmux-sync-port", "0", "--no-terminals",
       "--link-directory", home + "/link"},
      serviceEnvironment(home), false, {}});
  // An early return leaves client_ null, which is how ready() and dictate() learn of a failed
  // start, while service_ is kept so that log() can still show its stderr.
  if (!service_->waitForStderr("speech ready (en-US)", 120s)) return;
  auto line = service_->waitForStderr("listening on port ", 30s);
  if (!line || ombrel::testing::portFromLine(*line) != port) return;
  auto client = std::make_unique<ombrel::service::testing::Peer>(port);
  client->hello(nlohmann::json::object());
  if (client->nextOf(Kind::welcome, 30s)) client_ = std::move(client);
}

// Defaulted here because the header only forward-declares the two member types, and unique_ptr
// needs them complete to delete them. The client is destroyed before the service, in reverse order
// of declaration.
MainPortDictation::~MainPortDictation() = default;

std::string MainPortDictation::log() const { return service_ ? service_->stderrText() : ""; }

std::optional<MainPortDictation::Heard> MainPortDictation::dictate(uint32_t id, const std::vector<int16_t>& samples) {
  if (!client_) return std::nullopt;
  client_->send(Kind::speechStart, id, "{}");
  const size_t piece = 1600;
  // Send times step from this start, not from the previous send, so a slow send does not stretch
  // the pace: 4000 samples go out as 1600, 1600 and 800, due at 0, 100 and 200 ms.
  auto next = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastAudio;
  for (size_t at = 0; at < samples.size(); at += piece) {
    std::this_thread::sleep_until(next);
    size_t count = std::min(piece, samples.size() - at);
    ombrel::service::Bytes bytes(count * 2);
    std::memcpy(bytes.data(), samples.data() + at, bytes.size());
    client_->send(Kind::speechAudio, id, bytes);
    lastAudio = std::chrono::steady_clock::now();
    next += 100ms;
  }
  client_->send(Kind::speechFinish, id);
  for (;;) {
    auto frame = client_->nextOf(Kind::speechTranscript, 300s);
    if (!frame) return std::nullopt;
    auto body = ombrel::service::testing::json(*frame);
    // Unfinished transcripts and those of another id are skipped; the 300 s limit starts afresh
    // for each wait.
    if (frame->id != id || body["done"] != true) continue;
    return Heard{body["final"].get<std::string>(),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lastAudio).count()};
  }
}

}  // namespace ombrel::bench
