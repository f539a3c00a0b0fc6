#pragma once
// The roads a recording takes to text, outside the benchmark's own process:
// the real service program's transcribe mode, the real service's main port
// with speech frames sent at a headset's pace, and pocketsphinx's own
// program with its defaults.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::testing {
class ChildProcess;
}
namespace ombrel::service::testing {
class Peer;
}

namespace ombrel::bench {

// `ombrel-desktop-service --transcribe WAV` with the built-in recognizer and
// its general language model (no ElevenLabs key, no grammar), in a new
// process as a user's first utterance after a start: its "FINAL: " text.
std::optional<std::string> transcribeWithService(const std::string& wav, const std::string& home);

// `pocketsphinx_continuous -infile WAV` (Debian's pocketsphinx package) with
// its defaults: the lines it prints, joined; none when it cannot run.
std::optional<std::string> pocketsphinxContinuous(const std::string& wav);

// The real service as a headset's dictation reaches it: one local client of
// its main port sends each utterance as speechStart, 100 ms speechAudio
// frames 100 ms apart and speechFinish, and waits for its final transcript.
class MainPortDictation {
 public:
  // Starts the service in `home` and waits for its recognizer.
  explicit MainPortDictation(const std::string& home);
  ~MainPortDictation();
  bool ready() const { return client_ != nullptr; }
  std::string log() const;

  struct Heard {
    std::string text;
    double afterLastAudioMs = 0;  // from the last audio frame to the final transcript
  };
  std::optional<Heard> dictate(uint32_t id, const std::vector<int16_t>& samples);

 private:
  std::unique_ptr<ombrel::testing::ChildProcess> service_;
  std::unique_ptr<ombrel::service::testing::Peer> client_;
};

}  // namespace ombrel::bench
