#pragma once
// The display-streaming instance's window sharing for one headset link:
// chosen windows (or synthetic test windows) as video tracks of one WebRTC
// peer connection, one send-only transceiver each; the headset's input to one
// window; the window messages of the link ("window_*") both ways.
//
// Every field lives on the session's serial queue "ombrel.window.share":
// handle() and close() only queue. Captures, WebRTC callbacks and timers come
// back to that queue and check they are still current (the peer generation,
// the window still opening) before touching anything.
//
// Other window flows (popouts) build on the queue-only operations below: call
// them on queue() only.
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "platform/x11/top_windows.hpp"
#include "service/display/display_error.hpp"
#include "service/display/display_input.hpp"
#include "service/windows/window_catalog.hpp"
#include "service/windows/window_frames.hpp"
#include "service/windows/window_options.hpp"

namespace ombrel::windows {

inline constexpr size_t kWindowLimit = 15;

// A timer's wait of this many seconds.
inline std::chrono::nanoseconds seconds(double value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}
inline constexpr uint32_t kFirstTestWindow = 0xF0000000u;
inline constexpr uint32_t kOrcaProjectsWindow = 0xEFFFFFFFu;
// On a Wayland desktop, the list's entries for sharing through the ScreenCast
// portal: a window the person chooses (where the desktop's portal offers
// windows), else a whole screen. Each opening is a share of its own, with an
// id from kFirstPortalShare on.
inline constexpr uint32_t kPortalWindowEntry = 0xE0000001u;
inline constexpr uint32_t kPortalScreenEntry = 0xE0000002u;
inline constexpr uint32_t kFirstPortalShare = 0xE0000100u;

// The frame size of a window of W x H points at `scale` pixels a point under
// the options' limits: even sides, at least 64; 0 x 0 for an empty window.
struct WindowSize {
  int width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
WindowSize streamSize(double width, double height, double scale, const WindowOptions& options);
// The window's bitrate ceiling (bit/s) at the focused frame rate.
int64_t windowBitrate(int width, int height, const WindowOptions& options);

// One shared window. Owned by the session; every field on the session's queue
// except `bounds` (guarded: the input thread reads it through the area).
struct SharedWindow {
  uint32_t id = 0;
  int32_t pid = 0;
  uint32_t sourceID = 0;
  std::string app;
  std::string title;
  bool test = false;
  bool portal = false;  // chosen through the portal: no catalog entry, no input
  bool orcaProjects = false;
  std::optional<x11::Rect> projectsBounds;
  std::shared_ptr<streaming::VideoSource> source;
  std::shared_ptr<WindowFrames> frames;
  std::shared_ptr<streaming::VideoSender> transceiver;
  int width = 0, height = 0;
  double scale = 1.0;
  bool onScreen = true;
  bool paused = false;
  bool focused = false;
  int64_t maxBitrate = 0;
  WindowOptions options;
  std::shared_ptr<display::DisplayInput> input;

  mutable std::mutex boundsLock;
  x11::Rect bounds;  // points, root coordinates
  uint64_t boundsCheckedAt = 0;  // monotonic ns

  x11::Rect currentBounds() const;
  void setBounds(const x11::Rect& r, uint64_t at);
  std::string label() const;
  nlohmann::json event(const std::string& type) const;
};

class WindowShareSession : public std::enable_shared_from_this<WindowShareSession> {
 public:
  using Send = std::function<void(const nlohmann::json& message)>;
  struct Settings {
    std::string display;  // the X display (empty: $DISPLAY)
    double answerTimeout = 10;  // seconds the headset has to answer an offer
    double watchInterval = 0.5;
    double statsFirst = 5, statsInterval = 10;
    // Pauses before rebuilding a connection after consecutive failures: the
    // first rebuild is immediate, then 0.5 s doubling up to the ceiling.
    double reconnectFirstPause = 0.5, reconnectMaxPause = 10;
  };
  // A handler of a window message type the session does not handle itself
  // (popout flows); runs on the session's queue.
  using Handler = std::function<void(WindowShareSession& session, const nlohmann::json& message)>;
  static void addHandler(const std::string& type, Handler handler);
  // Observers for other window flows, on the session's queue: extra keys of a
  // window's "window_opened", and the end of a window's share (closed, every
  // window closed, or its start failed).
  using OpenedHook = std::function<void(WindowShareSession& session, uint32_t id, nlohmann::json& extra)>;
  using EndedHook = std::function<void(WindowShareSession& session, uint32_t id)>;
  static void addWindowHooks(OpenedHook opened, EndedHook ended);

  static std::shared_ptr<WindowShareSession> create(std::string name, Send send);
  static std::shared_ptr<WindowShareSession> create(std::string name, Send send, Settings settings);
  ~WindowShareSession();

  // Queues one incoming window message.
  void handle(nlohmann::json message);
  // Queues the end of every share ("window_closed" "disconnected" for each).
  void close();
  // The connection's statistics (none without a connection), on any thread.
  void statistics(std::function<void(std::optional<streaming::Stats>)> done);
  // The statistics line of a report; updates the counters of the previous one.
  std::string summary(const streaming::Stats& report);

  const std::string& name() const { return name_; }
  platform::SerialQueue& queue() { return queue_; }

  // ---- on queue() only ----
  void send(const nlohmann::json& message);
  // Admits one window (the limit, already shared, already opening) and starts its share.
  void start(const WindowCatalog::Info& info, const WindowOptions& options,
             std::optional<std::string> dragID = std::nullopt);
  // A share of part of a window (the Orca Projects sidebar) under an id of
  // its own: `prepare` sets the shared window up before it is announced, and
  // each captured frame goes through `filter` (null: the frame is dropped).
  struct Part {
    uint32_t id = 0;
    std::function<void(SharedWindow&)> prepare;
    std::function<Frame(const Frame&)> filter;
    nlohmann::json extra = nlohmann::json::object();
  };
  void startPart(const WindowCatalog::Info& info, const WindowOptions& options, Part part);
  // Observers of the periodic watch for other flows: each watched window with
  // its fresh catalog entry, after the usual checks; on queue().
  using WatchHook = std::function<void(WindowShareSession& session, SharedWindow& window, const WindowCatalog::Info& info)>;
  static void addWatchHook(WatchHook hook);
  // Where keys and text for a shared window of this process go (browser
  // panels take them directly, whatever window is active); without keys they
  // go as for any window, and without text a panel takes none.
  struct OwnWindowInput {
    std::function<void(uint32_t window, uint8_t keycode, bool down)> key;
    std::function<void(uint32_t window, const std::string& text)> text;
  };
  static void setOwnWindowInput(OwnWindowInput input);
  void closeWindow(uint32_t id, const std::string& reason);
  void closeAll(const std::string& reason);
  void fail(std::optional<uint32_t> id, const std::string& code, const std::string& message,
            std::optional<std::string> dragID = std::nullopt);
  // A built window: registered, announced ("window_opened" with `extra` keys) and negotiated.
  void add(const std::shared_ptr<SharedWindow>& window, const nlohmann::json& extra = nlohmann::json::object());
  const std::map<uint32_t, std::shared_ptr<SharedWindow>>& windows() const { return windows_; }
  const std::set<uint32_t>& opening() const { return opening_; }
  int64_t peerNumber() const { return peerNumber_; }
  const std::vector<std::string>& codecs() const { return codecs_; }
  // The window's id as a message gives it: the low 32 bits of its integer value.
  static std::optional<uint32_t> windowID(const nlohmann::json& message);
  WindowCatalog& catalog() { return catalog_; }
  // The X display the session works on (empty: $DISPLAY).
  const std::string& display() const { return settings_.display; }
  // State that another window flow keeps for this session, under its own key.
  std::shared_ptr<void>& flowState(const std::string& key) { return flowState_[key]; }
  // Hands the window's frames to its video source (the frame source's callback).
  static OnFrame frameHandler(const std::shared_ptr<SharedWindow>& window);

 private:
  WindowShareSession(std::string name, Send send, Settings settings);
  void dispatch(const nlohmann::json& message);
  void list();
  void open(const nlohmann::json& message);
  void openTests(const nlohmann::json& message);
  void openPortal(uint32_t entry, const WindowOptions& options);
  // The portal's source types on a Wayland desktop (asked once), else 0.
  uint32_t portalSources();
  void stopOpening(uint32_t id);
  void pause(SharedWindow& window, const nlohmann::json& message);
  void focus(const SharedWindow& window);
  void input(const nlohmann::json& input, SharedWindow& window);
  void remoteCandidate(const nlohmann::json& message);
  void begin(const WindowCatalog::Info& info, const WindowOptions& options, std::optional<std::string> dragID,
             std::optional<Part> part);
  void started(const WindowCatalog::Info& info, double scale, const WindowOptions& options,
               std::optional<std::string> dragID, std::optional<Part> part = std::nullopt);
  void ended(uint32_t id, const display::DisplayError& error);
  void configureInput(const std::shared_ptr<SharedWindow>& window);
  void startWatching();
  void watch();
  void releaseInput(SharedWindow& window);

  // The connection (window_share_peer.cpp).
  void makePeer();
  void addTransceiver(SharedWindow& window);
  void updateBitrates();
  void negotiate();
  void answer(const nlohmann::json& message);
  void peerFailed(int64_t generation, const std::string& message);
  void closePeer();
  void startStats();

  std::string name_;
  Send send_;
  Settings settings_;
  platform::SerialQueue queue_;
  WindowCatalog catalog_;

  std::map<uint32_t, std::shared_ptr<SharedWindow>> windows_;
  std::set<uint32_t> opening_;
  std::shared_ptr<streaming::PeerConnection> peer_;
  int64_t peerNumber_ = 0;
  bool negotiating_ = false;
  bool negotiateAgain_ = false;
  std::optional<boost::asio::steady_timer> answerTimer_;
  std::vector<std::string> codecs_{"H265", "H264"};
  std::optional<boost::asio::steady_timer> watchTimer_;
  std::optional<boost::asio::steady_timer> statsTimer_;
  std::optional<boost::asio::steady_timer> rebuildTimer_;
  int failuresInARow_ = 0;
  std::map<std::string, std::pair<double, double>> lastStats_;  // mid -> (bytes, frames)
  double lastStatsAt_ = 0;  // monotonic seconds
  uint32_t nextTestID_ = kFirstTestWindow;
  uint32_t nextPortalID_ = kFirstPortalShare;
  std::optional<uint32_t> portalSources_;
  // The size of what each portal entry shared last (the source's, as its
  // stream showed it): the entry's size in the list from then on.
  std::map<uint32_t, std::pair<int, int>> portalSizes_;
  // Portal shares still asking the portal: stopped when closed meanwhile.
  std::map<uint32_t, std::shared_ptr<WindowFrames>> openingFrames_;
  bool inputAllowed_ = false;
  std::map<std::string, std::shared_ptr<void>> flowState_;
  void windowEnded(uint32_t id);
};

}  // namespace ombrel::windows
