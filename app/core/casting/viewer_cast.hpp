#pragma once
// The casting viewer's shared state: which window hosts the viewer, the watch
// its page has running, where the headset's link video goes, and the Ghost
// Cast that may be on. One mutex guards it; frames to the service are written
// while it is held (then the connection's own locks).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/casting/ghost_recording.hpp"
#include "app/core/casting/ghost_shortcut.hpp"

namespace ombrel_desktop::macos {

// What casting needs of the service connection.
class CastConnection {
 public:
  virtual ~CastConnection() = default;
  // Sends a castRequest; the send error's text, or none.
  virtual std::optional<std::string> cast(const nlohmann::json& request) = 0;
  // The last "peer" castEvent, or {"type": "peer", "on": false}.
  virtual nlohmann::json cast_peer() = 0;
  // Registers the Ghost Cast shortcut with the service; none clears it.
  virtual void set_ghost_shortcut(std::optional<nlohmann::json> registration) = 0;
};

// A page's channel for link video: takes one binary message; false once the
// page is gone.
using VideoChannel = std::function<bool(std::string_view)>;

// Where a cast event goes.
struct Emission {
  std::string window;
  nlohmann::json payload;
};

struct HeldShortcut {
  ghost_cast::Shortcut shortcut;
  std::string text;     // as the person typed it (trimmed)
  uint32_t grab = 0;    // the global shortcut's id
};

struct HeldRecording {
  std::shared_ptr<ghost_recording::Recording> recording;
  bool stopping = false;
};

// Link video bodies: flags, session id (16 bytes), frame number, width, height, then the access unit.
inline constexpr size_t kVideoHeader = 25;

class ViewerCast {
 public:
  std::mutex mutex;
  std::optional<std::string> session;
  std::optional<HeldRecording> recording;
  std::shared_ptr<VideoChannel> video;
  std::optional<HeldShortcut> shortcut;
  uint32_t generation = 0;
  bool viewer_window = false;
  bool show_outline = true;
  std::optional<bool> docking_request;
  // The running watch's page has no WebRTC: the app answers the headset's offer.
  bool app_answers = false;
  // Takes the page's acknowledgement of a picture when the app's own answer
  // made it (true); those are the app's, not the headset's (a WebRTC sender
  // waits for none). Link video's go on to the headset. Called with the
  // mutex held.
  std::function<bool(const std::string& session, uint32_t frame)> app_picture_drawn;

  // "viewer" or "main". Caller holds the mutex.
  std::string hosting_window() const { return viewer_window ? "viewer" : "main"; }

  // Moves the viewer to the window "viewer" (true) or back to "main": ends the
  // running watch (telling the service when there is a connection) and drops
  // the video channel. Caller holds the mutex.
  void change_window(bool viewer, CastConnection* connection);

  // The body of cast_send: none on success, else the text for the page.
  std::optional<std::string> send(const std::string& window, nlohmann::json request, CastConnection* connection);
  // The body of cast_video.
  void set_video(const std::string& window, std::shared_ptr<VideoChannel> channel);
  // One castVideo body from the service: handed to the hosting page's channel
  // when a watch runs and the body is long enough and of that watch.
  void deliver_video(std::string_view body);
  // Where a castEvent goes ("ghost_shortcut" events are not for pages).
  std::vector<Emission> route(const nlohmann::json& event);
};

// The session id of a link video body as 32 lower-case hexadecimal digits;
// none for a body too short to be one.
std::optional<std::string> video_session(std::string_view body);

}  // namespace ombrel_desktop::macos
