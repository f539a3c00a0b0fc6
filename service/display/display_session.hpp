#pragma once
// One stream of the whole display to one headset. Over WebRTC: a send-only
// video track fed from the display capture, the ordered data channel
// "ombrel" for input and state and, when asked for, the unordered
// "ombrel-hover"; the offer, answer and candidates travel as display messages
// over the attached link; the stream outlives the link while its input
// channel is open, and another link can take it over (attach again). Over
// USB: the capture feeds an H.264 encoder whose packets leave through the
// link's video callback.
//
// Every field lives on the session's serial queue; public calls return at
// once (closeNow waits). WebRTC callbacks hop onto the queue; frames go from
// the capture's thread straight to the video source.
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "service/display/display_error.hpp"
#include "service/display/display_options.hpp"
#include "service/display/usb_video_encoder.hpp"
#include "service/display/video_frame.hpp"

namespace ombrel::display {

// The picture of a stream: the display capture, or a stand-in in tests.
class StreamSource {
 public:
  struct Info {
    uint32_t displayID = 0;
    int width = 0, height = 0;  // frame size
    int pixelWidth = 0, pixelHeight = 0;  // the screen's size
  };
  using OnStop = std::function<void(DisplayError)>;
  virtual ~StreamSource() = default;
  // Opens the picture; blocks until the first frames can come. Throws
  // DisplayError, or another exception.
  virtual Info start(const DisplayOptions& options) = 0;
  virtual void setFrameHandler(FrameHandler handler) = 0;
  // Ends it; no OnStop afterwards. Safe more than once.
  virtual void stop() = 0;
};
using MakeStreamSource = std::function<std::shared_ptr<StreamSource>(StreamSource::OnStop onStop)>;

// Where the headset's input goes: injection into the desktop, the ordering
// of hover updates behind pointer events, and the pointer's owner.
class StreamInput {
 public:
  struct Hover {
    int64_t sequence = 0, after = 0;
    double u = 0, v = 0;
  };
  virtual ~StreamInput() = default;
  virtual bool permitted() = 0;  // input can be injected at all
  virtual void setDisplay(uint32_t displayID) = 0;
  // Injects one input message; a warning text when input was refused.
  virtual std::optional<std::string> handle(const nlohmann::json& message) = 0;
  // Releases held buttons and keys.
  virtual void release() = 0;
  // Hover ordering: a hover to apply now (if any) for an arriving hover or an
  // arriving pointer sequence number.
  virtual std::optional<Hover> hover(const Hover& hover) = 0;
  virtual std::optional<Hover> advance(int64_t sequence) = 0;
  virtual void resetOrder() = 0;
  // Cursor ownership: used only while switched on; the owner's name or none.
  virtual void useCursorOwnership(bool on) = 0;
  virtual std::optional<std::string> cursorOwner() = 0;
};

class DisplaySession : public std::enable_shared_from_this<DisplaySession> {
 public:
  using Signal = std::function<void(const nlohmann::json& message)>;
  using Video = std::function<bool(uint32_t stream, std::vector<uint8_t> packet)>;
  using OnEnd = std::function<void(std::shared_ptr<DisplaySession>)>;

  struct Timings {
    double startWatchdog = 8;  // seconds from start to a peer
    double endCheck = 15;  // seconds without link and connection before the stream ends
    double firstStats = 5, statsEvery = 10;
  };
  struct Parts {
    MakeStreamSource makeSource;
    std::shared_ptr<StreamInput> input;
    Timings timings;
  };

  static std::shared_ptr<DisplaySession> create(std::string name, Parts parts, OnEnd onEnd);
  ~DisplaySession();

  // Attaches a link (replacing any earlier one silently); returns its token.
  std::string attach(Signal signaling, Video video = {});
  void handle(nlohmann::json message);
  void detach(const std::string& token);
  void close();
  // Stops the stream and waits; not on the session's queue.
  void closeNow();
  void cursorOwnerChanged();

  // The id of the running stream, if any (any thread).
  std::optional<std::string> stream() const;

  // The statistics line's text for a report, or none (on the queue; public for tests).
  std::optional<std::string> summary(const streaming::Stats& stats, double now);

 private:
  DisplaySession(std::string name, Parts parts, OnEnd onEnd);
  using Weak = std::weak_ptr<DisplaySession>;
  template <class F>
  void onQueue(F work);
  void after(double seconds, std::function<void(DisplaySession&)> work);

  void dispatch(const nlohmann::json& message);
  void start(const DisplayOptions& options);
  void startUSB(const DisplayOptions& options, uint32_t streamId);
  void usbReady(const DisplayOptions& options, uint32_t streamId, const StreamSource::Info& info);
  void openCapture(int64_t run, const DisplayOptions& options,
                   std::function<void(DisplaySession&, const StreamSource::Info&)> opened);
  std::shared_ptr<StreamSource> makeCapture(int64_t run);
  void connect(int64_t run, const DisplayOptions& options, const StreamSource::Info& info);
  void offered(int64_t run, const DisplayOptions& options, const StreamSource::Info& info, const std::string& sdp);
  void stop();
  void fail(const DisplayError& error);
  void perform(const nlohmann::json& message);
  void postInput(const nlohmann::json& message);
  void postHover(const std::optional<StreamInput::Hover>& hover);
  void deliver(const nlohmann::json& message);
  void publishCursorOwner();
  void endIfStillDisconnected(int64_t run);
  void startStats(int64_t run);
  void channelMessage(const void* channel, const nlohmann::json& message);
  void peerState(const void* peer, streaming::ConnectionState state);
  void channelState(const void* channel, streaming::ChannelState state);
  void localCandidate(const void* peer, const std::string& candidate, int index, const std::string& mid);
  void end();
  void logLine(const std::string& text) const;
  bool channelOpen() const;
  void sendOnChannel(const nlohmann::json& message);

  const std::string name_;
  Parts parts_;
  platform::SerialQueue queue_;

  Signal signaling_;
  std::optional<std::string> signalingToken_;
  OnEnd onEnd_;
  std::shared_ptr<streaming::PeerConnection> peer_;
  std::shared_ptr<streaming::DataChannel> channel_, hoverChannel_;
  // Identities of the current peer and channels: callbacks of earlier ones are ignored.
  std::shared_ptr<int> peerTag_, channelTag_, hoverChannelTag_;
  bool connected_ = false;
  std::shared_ptr<StreamSource> capture_;
  std::shared_ptr<DisplayUSBEncoder> usbEncoder_;
  std::shared_ptr<streaming::VideoSource> source_;
  int64_t generation_ = 0;
  std::unique_ptr<boost::asio::steady_timer> statsTimer_;
  double lastBytes_ = 0;
  double lastStatsAt_;
  std::optional<std::string> cursorOwner_;
  bool canPublishCursorOwner_ = false;

  mutable std::mutex shared_;
  std::optional<std::string> sharedStream_;
  Video sharedVideo_;
};

// Seconds on the monotonic clock.
double sessionClock();

}  // namespace ombrel::display
