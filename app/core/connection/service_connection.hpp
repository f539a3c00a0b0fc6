#pragma once
// The app's one long-lived connection to the main port of the main service
// instance. It says hello as the desktop app, mirrors the headset settings and
// the speech status the service publishes, hands cast signalling, cast video,
// pack status and headsets' desktop-settings requests to their subscribers,
// and sends what the rest of the app asks it to. A dedicated thread connects,
// reads and reconnects with a growing delay.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/core/connection/service_frames.hpp"

namespace ombrel_desktop::settings {

using Json = nlohmann::json;

// nullopt when the frames were written, else the error text for the person.
using SendError = std::optional<std::string>;

// A JSON value, or an error text.
struct Outcome {
  std::optional<Json> value;
  std::string error;
  bool ok() const { return value.has_value(); }
  static Outcome success(Json v) { return {std::move(v), {}}; }
  static Outcome failure(std::string text) { return {std::nullopt, std::move(text)}; }
};

// One packResult body, or the mark that the service connection was lost.
struct PackEvent {
  std::optional<Json> body;
  bool lost() const { return !body.has_value(); }
  static PackEvent connection_lost() { return {}; }
};

inline constexpr const char* kUnreachable = "The ombrel service isn't reachable right now.";
inline constexpr const char* kWriteFailed = "Couldn't reach the ombrel service: ";
inline constexpr const char* kConnectionChanged = "The connection has changed.";
inline constexpr const char* kDisconnected = "Ombrel Desktop disconnected.";
inline constexpr const char* kTooSlow = "The computer took too long to respond. Try again.";
// The largest pack chunk the app sends.
inline constexpr size_t kPackChunk = 262'144;

class Client {
 public:
  // The connection's timing; tests shorten nothing the app relies on.
  struct Timing {
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds max_retry{5000};
    // A connection that lasted longer than this starts the retries over.
    std::chrono::milliseconds long_connection{10000};
    std::chrono::milliseconds request_timeout{7000};
  };

  using CastSubscriber = std::function<void(const Json&)>;
  using VideoSubscriber = std::function<void(std::span<const uint8_t>)>;
  using PackSubscriber = std::function<void(PackEvent)>;
  using DesktopRequestHandler = std::function<void(uint32_t generation, uint32_t id, Json request)>;

  // Starts the connection thread for 127.0.0.1:port. The client lives for the
  // app's life; `stop` exists for tests and programs that end it early.
  static std::shared_ptr<Client> start(uint16_t port, Timing timing);
  static std::shared_ptr<Client> start(uint16_t port) { return start(port, Timing{}); }
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection thread and closes the socket, and lets the
  // subscribers go (unless called from one of them); idempotent.
  void stop();

  uint16_t port() const { return port_; }

  // --- sending (any thread) ---
  // Writes one frame. With `generation`, nothing is written unless the
  // current connection is that one.
  SendError send_frame(Kind kind, uint32_t id, std::span<const uint8_t> body,
                       std::optional<uint32_t> generation = std::nullopt);
  // The value's compact JSON text, id 0.
  SendError send(Kind kind, const Json& value);
  // settingsSet {"values": values}; values must be an object.
  SendError set(const Json& values);
  // settingsAction {"action": action}.
  SendError action(const std::string& action);
  // speechAction with the payload as body; it must be an object.
  SendError speech_action(const Json& payload);
  // castRequest; the request must be an object.
  SendError cast(const Json& request);
  // Keeps the Ghost Cast shortcut registration (none clears it) and sends it
  // at once when linked; it is sent again after every welcome.
  void set_ghost_shortcut(std::optional<Json> registration);
  // A whole pack upload: packBegin, packChunk frames of at most kPackChunk
  // bytes, packEnd, all under the transfer id, with no other frame between.
  // Blocks until the kernel took the last byte.
  SendError send_pack(uint32_t transfer, const std::string& name, std::span<const uint8_t> bytes,
                      const std::string& sha256);
  // packRemove {"pack": pack}, id 0.
  SendError remove_pack(const std::string& pack);
  // A desktop-settings request of the app itself, answered by the service
  // within the request time-out.
  Outcome desktop_request(const Json& request);
  // The answer to a headset's desktop-settings request; dropped when the
  // connection changed since the request came.
  void desktop_response(uint32_t generation, uint32_t id, const Outcome& result);

  // --- mirrors (any thread) ---
  // {"linked", "revision", "settings", "error_id", "error"}; "settings" is
  // null unless since < revision.
  nlohmann::ordered_json view(uint64_t since) const;
  // {"linked", "revision", "status"}; "status" is null unless since < revision.
  nlohmann::ordered_json speech_view(uint64_t since) const;
  bool linked() const;
  // Linked and the settings snapshot says "connected": true.
  bool quest_connected() const;
  // The last cast peer object while linked, else {"type": "peer", "on": false}.
  Json cast_peer() const;
  // The current connection's generation (0 before the first connection).
  uint32_t generation() const;

  // --- subscribers: one of each kind, a new one replaces the old. They run
  // on the connection thread and must not subscribe from inside. ---
  void subscribe_cast(CastSubscriber subscriber);
  void subscribe_video(VideoSubscriber subscriber);
  void subscribe_packs(PackSubscriber subscriber);
  void on_desktop_request(DesktopRequestHandler handler);
  void pack_event(PackEvent event);

 private:
  Client(uint16_t port, Timing timing);
  void run();
  // One connection from connect to its end; true when it connected.
  bool connect_once(int& fd);
  void serve(int fd);
  void connection_ended(int fd);
  void handle(const Frame& frame);
  // Sleeps up to `delay`; false when stopped meanwhile.
  bool pause(std::chrono::milliseconds delay);
  SendError write_locked(Kind kind, uint32_t id, std::span<const uint8_t> body);

  const uint16_t port_;
  const Timing timing_;
  std::thread thread_;

  // Writer side of the current socket, its frame sequence and the connection
  // generation; guarded by writer_mutex_.
  mutable std::mutex writer_mutex_;
  int writer_ = -1;
  uint32_t sequence_ = 0;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> request_counter_{0};

  struct State {
    bool linked = false;
    std::optional<Json> settings;
    uint64_t settings_revision = 0;
    std::optional<Json> speech;
    uint64_t speech_revision = 0;
    std::optional<std::string> error;
    uint64_t error_id = 0;
    std::optional<Json> cast_peer;
  };
  mutable std::mutex state_mutex_;
  State state_;

  std::mutex ghost_mutex_;
  std::optional<Json> ghost_shortcut_;

  std::mutex cast_mutex_, video_mutex_, packs_mutex_, request_mutex_;
  CastSubscriber cast_subscriber_;
  VideoSubscriber video_subscriber_;
  PackSubscriber pack_subscriber_;
  DesktopRequestHandler request_handler_;

  std::mutex pending_mutex_;
  std::map<uint32_t, std::promise<Outcome>> pending_;

  // Stop request: wakes the retry sleep; the reader is woken by shutdown.
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  int reader_ = -1;  // guarded by stop_mutex_
};

}  // namespace ombrel_desktop::settings
