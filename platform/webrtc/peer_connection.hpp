#pragma once
// Our layer over the WebRTC native API: one process-wide factory with its
// threads, peer connections with a send-only (or received) video track, data
// channels and typed statistics. Nothing of the library shows in this header,
// so callers build with their usual flags.
//
// Threads: every call may come from any thread; the library runs it on its
// signalling thread and waits. Callbacks (events, completions) come on the
// library's threads: hand the work on, never wait there for a caller's lock
// that is held across a call into this layer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::streaming {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// A video codec as the library offers it for sending or receiving.
struct Codec {
  std::string name;  // "H264", "H265", "VP8", "rtx", ...
  int clockRate = 0;
  std::map<std::string, std::string> parameters;  // "profile-level-id", "packetization-mode", ...
  std::string profileLevelId() const;  // lower case, empty when none
  std::string text() const;  // name, then "/" and the profile-level-id when there is one
};

enum class ConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class ChannelState { connecting, open, closing, closed };
enum class SdpType { offer, answer };

// Typed statistics of one peer connection (those of the first outbound or
// inbound video stream); absent members were not reported.
struct Stats {
  struct Outbound {
    std::optional<std::string> mid;
    std::optional<double> totalEncodeTime;  // seconds
    std::optional<double> bytesSent, frameWidth, frameHeight, framesPerSecond, framesEncoded, framesSent,
        keyFramesEncoded, nackCount, pliCount, firCount;
    std::optional<std::string> codecId, mimeType, encoderImplementation, qualityLimitationReason;
  };
  struct Inbound {
    std::optional<std::string> mid;
    std::optional<double> totalDecodeTime, jitterBufferDelay, framesDropped, freezeCount;  // seconds; counts
    std::optional<double> jitterBufferEmittedCount;
    std::optional<double> bytesReceived, frameWidth, frameHeight, framesPerSecond, framesDecoded, framesReceived,
        keyFramesDecoded;
    std::optional<std::string> codecId, mimeType, decoderImplementation;
  };
  std::optional<Outbound> outbound;  // the first video stream of each direction
  std::optional<Inbound> inbound;
  std::vector<Outbound> outbounds;  // every video stream, in the report's order
  std::vector<Inbound> inbounds;
  std::optional<double> roundTripTime;  // seconds, of the selected candidate pair
};

// A 4:2:0 frame to send: three planes the caller keeps alive until `release`
// runs (from any thread; possibly after the call returned).
struct I420Frame {
  int width = 0, height = 0;
  const uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
  int strideY = 0, strideU = 0, strideV = 0;
  int64_t timestampNs = 0;  // CLOCK_MONOTONIC
  std::function<void()> release;
};

// A screen-cast video source and its track. Frames go in from any thread.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual void push(I420Frame frame) = 0;
  // A frame in 32-bit BGRX (X11's little-endian ZPixmap), converted here.
  virtual void pushBgrx(const uint8_t* pixels, int stride, int width, int height, int64_t timestampNs) = 0;
};

class DataChannel {
 public:
  struct Events {
    std::function<void(ChannelState)> onState;
    std::function<void(std::string data, bool binary)> onMessage;  // on the library's thread
  };
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  virtual ChannelState state() const = 0;
  virtual bool sendText(const std::string& text) = 0;
  virtual void close() = 0;
};

// Per-frame counters of a received video track.
struct ReceivedVideo {
  int64_t frames = 0;
  int width = 0, height = 0;
};

// One send-only video transceiver of a connection that may carry several.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  // The transceiver's media id; empty until an offer gave it one.
  virtual std::string mid() const = 0;
  // The order of its codecs; an error text when refused.
  virtual std::optional<std::string> setCodecPreferences(const std::vector<Codec>& codecs) = 0;
  // Keeps the resolution when bandwidth drops (lowers the frame rate instead).
  virtual void maintainResolution() = 0;
  // The single encoding's share of the bandwidth and frame-rate ceiling.
  virtual void setEncoding(double bitratePriority, double maxFramerate) = 0;
  // Stops the transceiver at once; the next offer shows its m-line inactive.
  virtual void stop() = 0;
  virtual bool stopped() const = 0;
};

class PeerConnection {
 public:
  struct Configuration {
    std::vector<IceServer> servers;
    // Answering as the DTLS client (a=setup:active) saves a round trip when we answer.
    bool answerAsDtlsClient = true;
  };
  struct Events {
    std::function<void(std::string candidate, int index, std::string mid)> onCandidate;
    std::function<void(ConnectionState)> onConnectionState;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;  // channels the remote side opened
  };
  struct SendSettings {
    std::string trackId = "video";
    std::vector<std::string> streamIds;
    int64_t maxBitrate = 0;  // bit/s; 0: no limit
    double maxFramerate = 0;  // 0: no limit
    bool highNetworkPriority = true;
    double bitratePriority = 1.0;
  };
  using Done = std::function<void(std::optional<std::string> error)>;
  using DescriptionDone = std::function<void(std::optional<std::string> sdp, std::string error)>;

  virtual ~PeerConnection() = default;

  // Adds a send-only transceiver for the source's track; false with `error` set
  // when the library refuses it.
  virtual bool addVideo(VideoSource& source, const SendSettings& settings, std::string& error) = 0;
  // One more send-only transceiver for the source's track (a connection that
  // carries several videos); null with `error` set when refused.
  virtual std::shared_ptr<VideoSender> addVideoSender(VideoSource& source, const SendSettings& settings,
                                                      std::string& error) = 0;
  // The order of the sending transceiver's codecs; an error text when refused.
  virtual std::optional<std::string> setCodecPreferences(const std::vector<Codec>& codecs) = 0;
  // Keeps the resolution when bandwidth drops (lowers the frame rate instead).
  virtual void maintainResolution() = 0;
  virtual void setBitrates(int64_t minimum, int64_t current, int64_t maximum) = 0;
  virtual std::shared_ptr<DataChannel> createDataChannel(const std::string& label, bool ordered,
                                                          std::optional<int> maxPacketLifeTimeMs,
                                                          DataChannel::Events events) = 0;
  // An offer (or answer) made by the library; not yet set as local description.
  virtual void createOffer(DescriptionDone done) = 0;
  virtual void createAnswer(DescriptionDone done) = 0;
  virtual void setLocalDescription(SdpType type, const std::string& sdp, Done done) = 0;
  virtual void setRemoteDescription(SdpType type, const std::string& sdp, Done done) = 0;
  virtual void addIceCandidate(const std::string& candidate, int index, std::optional<std::string> mid, Done done) = 0;
  virtual void stats(std::function<void(Stats)> done) = 0;
  // Counts the frames of received video tracks (receiving side).
  virtual ReceivedVideo receivedVideo() const = 0;
  // The same per received video transceiver, by its media id.
  virtual std::map<std::string, ReceivedVideo> receivedVideoByMid() const = 0;
  virtual void close() = 0;
};

// The process's one factory and its threads, made on first use.
class Runtime {
 public:
  static Runtime& shared();
  virtual ~Runtime() = default;

  virtual std::shared_ptr<VideoSource> makeScreenSource() = 0;
  // Null (and `error` set) when the library makes none.
  virtual std::shared_ptr<PeerConnection> makePeerConnection(const PeerConnection::Configuration& configuration,
                                                             PeerConnection::Events events, std::string& error) = 0;
  virtual std::vector<Codec> senderVideoCodecs() = 0;
  virtual std::vector<Codec> receiverVideoCodecs() = 0;
};

}  // namespace ombrel::streaming
