#pragma once
// A realtime speech-to-text service for tests: plain websockets on 127.0.0.1
// (ephemeral port) at "/v1/speech-to-text/realtime". Each connection gets
// "session_started" (after `sessionDelay`), then every "input_audio_chunk" is
// recorded with its decoded audio and answered by `answer`; by default a
// partial transcript (sent twice, as the service may repeat itself) for a chunk
// without the commit flag and `committedText` as the committed transcript for
// the one with it. `dropAfter` chunks (or past `dropPastAudioBytes` of audio)
// into a session the server drops it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::tests {

class FakeScribeServer {
 public:
  struct Chunk {
    nlohmann::json message;
    std::vector<uint8_t> audio;
  };
  struct Session {
    std::string target;  // path and query as requested
    std::string apiKey;  // the "xi-api-key" header
    std::vector<Chunk> chunks;
    std::optional<uint16_t> clientCloseCode;  // the close code the client sent
    bool ended = false;
  };
  enum class Drop { none, closeFrame, abrupt };
  struct Script {
    std::chrono::milliseconds sessionDelay{0};
    std::string committedText = "open the terminal window";
    // Messages sent after chunk `index` of a session; the default described above.
    std::function<std::vector<nlohmann::json>(const Chunk& chunk, size_t index)> answer = nullptr;
    size_t dropAfter = 0;  // with `drop`: after this many chunks (0: right after "session_started")
    // With `drop` and not 0: instead, after the chunk that brings the session's
    // audio past this many bytes (however the client cut it into chunks).
    size_t dropPastAudioBytes = 0;
    Drop drop = Drop::none;
    int refuseStatus = 0;  // answer the upgrade with this HTTP status instead
    std::vector<nlohmann::json> afterStart = {};  // sent right after "session_started"
  };

  FakeScribeServer();
  ~FakeScribeServer();
  FakeScribeServer(const FakeScribeServer&) = delete;
  FakeScribeServer& operator=(const FakeScribeServer&) = delete;

  // "ws://127.0.0.1:<port>": the value for OMBREL_ELEVENLABS_API_BASE.
  std::string base() const;
  void setScript(Script script);
  std::vector<Session> sessions() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::tests
