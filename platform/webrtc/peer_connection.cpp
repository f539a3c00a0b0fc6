/*
 * Puts the library's peer connection, tracks, data channels and statistics behind the project's
 * own interfaces. FactoryRuntime makes screen sources and peers; pixels pushed into a source go
 * through its track to the library, while received video tracks feed frame counters and an
 * optional frame handler. Asynchronous results come back through small observer objects that turn
 * them into plain callbacks. A Peer has to be opened before use, and once it is closed its
 * requests report "closed", return empty results or do nothing. Library events arrive on the
 * signalling thread, so the closed flag and the list of per-transceiver counters have a lock.
 */
#include "peer_connection.hpp"
#include "received_frames.hpp"

#include <atomic>
#include <mutex>

#include "api/jsep.h"
#include "api/rtp_parameters.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "common_video/include/video_frame_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "rtc_base/time_utils.h"
#include "runtime_internal.hpp"
#include "third_party/libyuv/include/libyuv/convert.h"

namespace ombrel::streaming {

namespace {

// A statistic the library did not fill in stays empty instead of becoming 0, so a caller can tell
// "not reported" from a real zero.
template <class T>
std::optional<double> number(const webrtc::RTCStatsMember<T>& member) {
  if (!member.is_defined()) return std::nullopt;
  return static_cast<double>(*member);
}

std::optional<std::string> text(const webrtc::RTCStatsMember<std::string>& member) {
  if (!member.is_defined()) return std::nullopt;
  return *member;
}

// A screen-cast source: frames go straight to the library's sinks on the
// caller's thread.
class ScreenTrackSource : public rtc::AdaptedVideoTrackSource {
 public:
  // An alignment of 1 means that adapted frame sizes need not be rounded to a multiple of
  // anything.
  ScreenTrackSource() : rtc::AdaptedVideoTrackSource(1) {}
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

  // Gives ScreenSource a way to the base class's protected OnFrame. The library counts in
  // microseconds, so 1,500,000 ns becomes 1500; a timestamp of 0 stands for "now".
  void deliver(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t timestampNs) {
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(std::move(buffer))
                .set_timestamp_us(timestampNs ? timestampNs / 1000 : rtc::TimeMicros())
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
  }
};

class ScreenSource final : public VideoSource {
 public:
  ScreenSource() : source_(rtc::make_ref_counted<ScreenTrackSource>()) {}

  // Wraps the caller's planes without copying them. They must stay valid and unchanged until
  // `release` runs, which happens when the last reference to the buffer goes, possibly after this
  // call has returned and on another thread.
  void push(I420Frame frame) override {
    auto release = std::move(frame.release);
    auto buffer = webrtc::WrapI420Buffer(frame.width, frame.height, frame.y, frame.strideY, frame.u, frame.strideU,
                                         frame.v, frame.strideV, [release] {
                                           if (release) release();
                                         });
    source_->deliver(std::move(buffer), frame.timestampNs);
  }

  // Converts into a buffer of its own, so the caller may reuse `pixels` as soon as this returns.
  // libyuv's ARGB is named after the little-endian word: in memory the bytes lie B, G, R, A, which
  // is the order given here.
  void pushBgrx(const uint8_t* pixels, int stride, int width, int height, int64_t timestampNs) override {
    auto buffer = webrtc::I420Buffer::Create(width, height);
    libyuv::ARGBToI420(pixels, stride, buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                       buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width, height);
    source_->deliver(std::move(buffer), timestampNs);
  }

  rtc::scoped_refptr<ScreenTrackSource> source() const { return source_; }

 private:
  rtc::scoped_refptr<ScreenTrackSource> source_;
};

ChannelState channelState(webrtc::DataChannelInterface::DataState state) {
  switch (state) {
    case webrtc::DataChannelInterface::kConnecting: return ChannelState::connecting;
    case webrtc::DataChannelInterface::kOpen: return ChannelState::open;
    case webrtc::DataChannelInterface::kClosing: return ChannelState::closing;
    default: return ChannelState::closed;
  }
}

// The library keeps only a plain pointer to the observer, so the channel registers itself on
// construction and has to unregister before it is destroyed. Handlers may be empty: a channel
// opened by the other end is wrapped with none.
class Channel final : public DataChannel, public webrtc::DataChannelObserver {
 public:
  Channel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, Events events)
      : channel_(std::move(channel)), events_(std::move(events)) {
    channel_->RegisterObserver(this);
  }
  ~Channel() override { channel_->UnregisterObserver(); }

  std::string label() const override { return channel_->label(); }
  ChannelState state() const override { return channelState(channel_->state()); }
  // The `false` marks the message as text, not binary. The result is whatever the library's Send
  // reports.
  bool sendText(const std::string& text) override {
    return channel_->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text.data(), text.size()), false));
  }
  void close() override { channel_->Close(); }

  void OnStateChange() override {
    if (events_.onState) events_.onState(state());
  }
  // The payload is copied by pointer and length, so zero bytes inside it survive and the handler's
  // string does not depend on the library's buffer.
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (events_.onMessage) events_.onMessage(std::string(buffer.data.cdata<char>(), buffer.data.size()), buffer.binary);
  }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  Events events_;
};

// A video sink that counts what arrives and can pass it on. Frames come in on a library thread
// while counts() may be called from another, hence the lock around the numbers. The handler has no
// lock, which is why it must be in place before frames flow.
class FrameCounter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Hands each frame on as well (set before the first frame arrives).
  void handOn(std::function<void(const I420Frame&)> onFrame) { onFrame_ = std::move(onFrame); }

  void OnFrame(const webrtc::VideoFrame& frame) override {
    {
      std::lock_guard guard(lock_);
      counts_.frames += 1;
      counts_.width = frame.width();
      counts_.height = frame.height();
    }
    // The lock is already released here, so a slow handler does not hold up counts(), and a
    // handler may call counts() itself without a deadlock.
    if (!onFrame_) return;
    auto buffer = frame.video_frame_buffer()->ToI420();
    if (!buffer) return;
    // The view only borrows the planes of `buffer`, which this function lets go of when it
    // returns. A handler that wants the picture for longer has to copy it.
    I420Frame view;
    view.width = buffer->width();
    view.height = buffer->height();
    view.y = buffer->DataY();
    view.u = buffer->DataU();
    view.v = buffer->DataV();
    view.strideY = buffer->StrideY();
    view.strideU = buffer->StrideU();
    view.strideV = buffer->StrideV();
    view.timestampNs = frame.timestamp_us() * 1000;
    onFrame_(view);
  }
  ReceivedVideo counts() const {
    std::lock_guard guard(lock_);
    return counts_;
  }

 private:
  mutable std::mutex lock_;
  ReceivedVideo counts_;
  std::function<void(const I420Frame&)> onFrame_;
};

// Completions of the library's asynchronous calls.
class DescriptionObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  DescriptionObserver(PeerConnection::DescriptionDone done, bool activeSetup)
      : done_(std::move(done)), activeSetup_(activeSetup) {}
  // The library hands over ownership of the raw pointer, so it goes into a unique_ptr at once. On
  // success `done_` gets the text and an empty error; on failure it gets no text and the message.
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    std::string sdp;
    owned->ToString(&sdp);
    if (activeSetup_) {
      // Makes this side the DTLS client by rewriting the role in the text. Both search strings are
      // 15 characters long, and the replacement contains neither, so each loop ends once the last
      // match is gone. Only the returned text changes, so it is this text that has to go to
      // setLocalDescription and to the other end.
      for (size_t at; (at = sdp.find("a=setup:passive")) != std::string::npos;) sdp.replace(at, 15, "a=setup:active");
      for (size_t at; (at = sdp.find("a=setup:actpass")) != std::string::npos;) sdp.replace(at, 15, "a=setup:active");
    }
    done_(sdp, "");
  }
  void OnFailure(webrtc::RTCError error) override { done_(std::nullopt, error.message()); }

 private:
  PeerConnection::DescriptionDone done_;
  bool activeSetup_;
};

// One completion for both directions. The callback may be empty; when it is set, nullopt means
// success and a string is the library's error message.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetObserver(PeerConnection::Done done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { finish(error); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { finish(error); }

 private:
  void finish(const webrtc::RTCError& error) {
    if (!done_) return;
    if (error.ok()) done_(std::nullopt);
    else done_(std::string(error.message()));
  }
  PeerConnection::Done done_;
};

// Receives one report and flattens it into a Stats value. Streams known to be of another kind than
// video are skipped, and one that names no kind is taken as video.
class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::function<void(Stats)> done) : done_(std::move(done)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    Stats stats;
    // A stream names its codec only by the id of another entry in the same report. This follows
    // the id and gives nothing when the id is absent, points nowhere or points to an entry that is
    // not a codec.
    auto mimeOf = [&](const webrtc::RTCStatsMember<std::string>& codecId) -> std::optional<std::string> {
      if (!codecId.is_defined()) return std::nullopt;
      auto* codec = report->Get(*codecId);
      // The type is checked before cast_to, which is only valid for the matching class. Making one
      // side a std::string compares the text and not two addresses.
      if (!codec || codec->type() != std::string(webrtc::RTCCodecStats::kType)) return std::nullopt;
      return text(codec->cast_to<webrtc::RTCCodecStats>().mime_type);
    };
    for (auto* o : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (o->kind.is_defined() && *o->kind != "video") continue;
      Stats::Outbound out;
      out.mid = text(o->mid);
      out.totalEncodeTime = number(o->total_encode_time);
      out.bytesSent = number(o->bytes_sent);
      out.frameWidth = number(o->frame_width);
      out.frameHeight = number(o->frame_height);
      out.framesPerSecond = number(o->frames_per_second);
      out.framesEncoded = number(o->frames_encoded);
      out.framesSent = number(o->frames_sent);
      out.keyFramesEncoded = number(o->key_frames_encoded);
      out.nackCount = number(o->nack_count);
      out.pliCount = number(o->pli_count);
      out.firCount = number(o->fir_count);
      out.codecId = text(o->codec_id);
      out.mimeType = mimeOf(o->codec_id);
      out.encoderImplementation = text(o->encoder_implementation);
      out.qualityLimitationReason = text(o->quality_limitation_reason);
      // `outbound` keeps the first video stream for callers that send just one, while `outbounds`
      // holds them all. The copy has to come before the move on the next line, which empties
      // `out`.
      if (!stats.outbound) stats.outbound = out;
      stats.outbounds.push_back(std::move(out));
    }
    for (auto* i : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (i->kind.is_defined() && *i->kind != "video") continue;
      Stats::Inbound in;
      in.mid = text(i->mid);
      in.totalDecodeTime = number(i->total_decode_time);
      in.jitterBufferDelay = number(i->jitter_buffer_delay);
      in.jitterBufferEmittedCount = number(i->jitter_buffer_emitted_count);
      in.framesDropped = number(i->frames_dropped);
      in.freezeCount = number(i->freeze_count);
      in.bytesReceived = number(i->bytes_received);
      in.frameWidth = number(i->frame_width);
      in.frameHeight = number(i->frame_height);
      in.framesPerSecond = number(i->frames_per_second);
      in.framesDecoded = number(i->frames_decoded);
      in.framesReceived = number(i->frames_received);
      in.keyFramesDecoded = number(i->key_frames_decoded);
      in.codecId = text(i->codec_id);
      in.mimeType = mimeOf(i->codec_id);
      in.decoderImplementation = text(i->decoder_implementation);
      // Same order as for the outbound streams: copy the first one, then move it into the list.
      if (!stats.inbound) stats.inbound = in;
      stats.inbounds.push_back(std::move(in));
    }
    for (auto* pair : report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      // Only a nominated candidate pair carries the media, and it may not have measured a round
      // trip yet. With several such pairs the last one in the report wins.
      if (pair->nominated.is_defined() && *pair->nominated && pair->current_round_trip_time.is_defined()) {
        stats.roundTripTime = *pair->current_round_trip_time;
      }
    }
    done_(std::move(stats));
  }

 private:
  std::function<void(Stats)> done_;
};

// A send-only transceiver and what can be changed on it.
class Sender final : public VideoSender {
 public:
  // Holds the runtime by reference, not by ownership, so the runtime must outlive every Sender,
  // including those a caller keeps after the peer is closed.
  Sender(FactoryRuntime& runtime, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver)
      : runtime_(runtime), transceiver_(std::move(transceiver)) {}

  // Empty until negotiation has given the transceiver a media id.
  std::string mid() const override { return transceiver_->mid().value_or(""); }

  // Turns the wanted codecs into the library's own capability entries, in the caller's order,
  // which becomes the order of preference. A codec this build cannot send is left out without an
  // error. An empty list puts the library's default preferences back.
  std::optional<std::string> setCodecPreferences(const std::vector<Codec>& codecs) override {
    auto capabilities = runtime_.factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs;
    std::vector<webrtc::RtpCodecCapability> chosen;
    for (auto& codec : codecs) {
      for (auto& capability : capabilities) {
        if (capability.name != codec.name || capability.clock_rate.value_or(0) != codec.clockRate) continue;
        std::map<std::string, std::string> parameters(capability.parameters.begin(), capability.parameters.end());
        // Every parameter has to agree, as entries may share name and clock rate: H264 at 90000
        // with packetization-mode=1 is a different entry from the one with packetization-mode=0.
        // Comparing maps makes the order of the parameters irrelevant.
        if (parameters == codec.parameters) {
          chosen.push_back(capability);
          break;
        }
      }
    }
    auto error = transceiver_->SetCodecPreferences(chosen);
    if (error.ok()) return std::nullopt;
    return std::string(error.message());
  }

  // When bandwidth or processing time runs short, the library is to lower the frame rate and keep
  // the picture size.
  void maintainResolution() override {
    auto sender = transceiver_->sender();
    // SetParameters accepts only parameters that come from a recent GetParameters, so they are
    // read afresh for each change and not kept.
    auto parameters = sender->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    sender->SetParameters(parameters);
  }

  void setEncoding(double bitratePriority, double maxFramerate) override {
    auto sender = transceiver_->sender();
    auto parameters = sender->GetParameters();
    if (parameters.encodings.empty()) return;
    parameters.encodings[0].bitrate_priority = bitratePriority;
    // Zero or less leaves the present frame rate limit as it is; it does not remove it.
    if (maxFramerate > 0) parameters.encodings[0].max_framerate = maxFramerate;
    sender->SetParameters(parameters);
  }

  // StopInternal takes effect at once, without waiting for a negotiation, so stopped() is true
  // right afterwards.
  void stop() override { transceiver_->StopInternal(); }
  bool stopped() const override { return transceiver_->stopped(); }

 private:
  FactoryRuntime& runtime_;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver_;
};

// The default case takes in the library's closed state, the only one not listed above it.
ConnectionState connectionState(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return ConnectionState::newState;
    case S::kConnecting: return ConnectionState::connecting;
    case S::kConnected: return ConnectionState::connected;
    case S::kDisconnected: return ConnectionState::disconnected;
    case S::kFailed: return ConnectionState::failed;
    default: return ConnectionState::closed;
  }
}

// One peer connection, which is also the library's observer for it. The library holds plain
// pointers to this object and to its counters, so the destructor goes through close() to detach
// them first. The constructor only stores its arguments; open() creates the connection.
class Peer final : public PeerConnection, public webrtc::PeerConnectionObserver {
 public:
  Peer(FactoryRuntime& runtime, Configuration configuration, Events events)
      : runtime_(runtime), configuration_(std::move(configuration)), events_(std::move(events)) {}

  // Sets the handler on the counter that all received video tracks share. It has to be called
  // before the first frame, since the counter reads the handler without a lock.
  void handOnFrames(std::function<void(const I420Frame&)> onFrame) { counter_.handOn(std::move(onFrame)); }
  ~Peer() override { close(); }

  // Until this succeeds pc_ is null, and the other methods behave as they do after close().
  bool open(std::string& error) {
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (auto& server : configuration_.servers) {
      webrtc::PeerConnectionInterface::IceServer ice;
      ice.urls = server.urls;
      ice.username = server.username;
      ice.password = server.credential;
      config.servers.push_back(ice);
    }
    // Bundling everything and requiring RTCP on the same port leaves a single transport to
    // connect, whatever the number of tracks and channels.
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyEnabled;
    // Gathering goes on for the life of the connection, so onCandidate may still be called long
    // after the first candidates, for instance when a network interface appears.
    config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    auto result = runtime_.factory().CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(this));
    if (!result.ok()) {
      error = result.error().message();
      return false;
    }
    pc_ = result.MoveValue();
    return true;
  }

  // Remembers the new sender as the one that setCodecPreferences and maintainResolution of this
  // peer act on. A second call replaces it, and a failed call leaves none.
  bool addVideo(VideoSource& source, const SendSettings& settings, std::string& error) override {
    sender_ = std::dynamic_pointer_cast<Sender>(addVideoSender(source, settings, error));
    return sender_ != nullptr;
  }

  std::shared_ptr<VideoSender> addVideoSender(VideoSource& source, const SendSettings& settings,
                                              std::string& error) override {
    // Only sources from makeScreenSource have the track source needed below, so any other
    // VideoSource is turned away. When the peer is closed as well, "closed" is the error given.
    auto* screen = dynamic_cast<ScreenSource*>(&source);
    if (!screen || !pc_) {
      error = pc_ ? "not a source of this runtime" : "closed";
      return nullptr;
    }
    auto track = runtime_.factory().CreateVideoTrack(settings.trackId, screen->source().get());
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = settings.streamIds;
    webrtc::RtpEncodingParameters encoding;
    // A limit of zero or less is left unset, so the library applies its own.
    if (settings.maxBitrate > 0) encoding.max_bitrate_bps = static_cast<int>(settings.maxBitrate);
    if (settings.maxFramerate > 0) encoding.max_framerate = settings.maxFramerate;
    if (settings.highNetworkPriority) encoding.network_priority = webrtc::Priority::kHigh;
    encoding.bitrate_priority = settings.bitratePriority;
    init.send_encodings = {encoding};
    auto result = pc_->AddTransceiver(track, init);
    if (!result.ok()) {
      error = result.error().message();
      return nullptr;
    }
    return std::make_shared<Sender>(runtime_, result.MoveValue());
  }

  std::optional<std::string> setCodecPreferences(const std::vector<Codec>& codecs) override {
    if (!sender_) return std::string("no video transceiver");
    return sender_->setCodecPreferences(codecs);
  }

  void maintainResolution() override {
    if (sender_) sender_->maintainResolution();
  }

  // The values are bits per second for the whole connection and are narrowed to int, so each must
  // stay within 2,147,483,647.
  void setBitrates(int64_t minimum, int64_t current, int64_t maximum) override {
    if (!pc_) return;
    webrtc::BitrateSettings settings;
    settings.min_bitrate_bps = static_cast<int>(minimum);
    settings.start_bitrate_bps = static_cast<int>(current);
    settings.max_bitrate_bps = static_cast<int>(maximum);
    pc_->SetBitrate(settings);
  }

  // Returns null when the peer is closed or the library refuses the channel. Without a lifetime
  // the channel is reliable; with 100, a message is given up once it could not be delivered within
  // 100 ms.
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label, bool ordered,
                                                 std::optional<int> maxPacketLifeTimeMs,
                                                 DataChannel::Events events) override {
    if (!pc_) return nullptr;
    webrtc::DataChannelInit init;
    init.ordered = ordered;
    if (maxPacketLifeTimeMs) init.maxRetransmitTime = *maxPacketLifeTimeMs;
    auto result = pc_->CreateDataChannelOrError(label, &init);
    if (!result.ok()) return nullptr;
    return std::make_shared<Channel>(result.MoveValue(), std::move(events));
  }

  void createOffer(DescriptionDone done) override {
    if (!pc_) return done(std::nullopt, "closed");
    // The library takes its own reference to the observer, so the temporary one may end with this
    // statement. An offer keeps its setup line as written, because the answering side picks the
    // DTLS role.
    pc_->CreateOffer(rtc::make_ref_counted<DescriptionObserver>(std::move(done), false).get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void createAnswer(DescriptionDone done) override {
    if (!pc_) return done(std::nullopt, "closed");
    // Only an answer may settle the DTLS role, so the configured choice to act as the client
    // applies here alone.
    pc_->CreateAnswer(rtc::make_ref_counted<DescriptionObserver>(std::move(done), configuration_.answerAsDtlsClient).get(),
                      webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  }

  void setLocalDescription(SdpType type, const std::string& sdp, Done done) override {
    auto description = parse(type, sdp, done);
    // parse() has already told `done` why it failed; calling it here again would report twice.
    // `done` is moved only after this point.
    if (!description) return;
    pc_->SetLocalDescription(std::move(description), rtc::make_ref_counted<SetObserver>(std::move(done)));
  }

  void setRemoteDescription(SdpType type, const std::string& sdp, Done done) override {
    auto description = parse(type, sdp, done);
    if (!description) return;
    pc_->SetRemoteDescription(std::move(description), rtc::make_ref_counted<SetObserver>(std::move(done)));
  }

  // Takes the same three values that onCandidate gives on the other end: the line, the media
  // section's index and its id. `done` may be empty, and each path checks for that. Text that does
  // not parse is reported at once, while the result of adding comes later from the library.
  void addIceCandidate(const std::string& candidate, int index, std::optional<std::string> mid, Done done) override {
    if (!pc_) return done ? done(std::string("closed")) : void();
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(
        webrtc::CreateIceCandidate(mid.value_or(""), index, candidate, &error));
    if (!parsed) return done ? done("not a candidate: " + error.description) : void();
    pc_->AddIceCandidate(std::move(parsed), [done](webrtc::RTCError e) {
      if (!done) return;
      if (e.ok()) done(std::nullopt);
      else done(std::string(e.message()));
    });
  }

  void stats(std::function<void(Stats)> done) override {
    // A closed peer answers immediately with empty statistics, on the caller's thread; otherwise
    // the callback runs later, when the library has collected its report.
    if (!pc_) return done(Stats{});
    pc_->GetStats(rtc::make_ref_counted<StatsObserver>(std::move(done)).get());
  }

  // Counts over all received video tracks together; the size is that of whichever frame came last.
  ReceivedVideo receivedVideo() const override { return counter_.counts(); }

  std::map<std::string, ReceivedVideo> receivedVideoByMid() const override {
    // Asking for a media id waits for the signalling thread: never under the lock.
    std::vector<std::pair<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>, const FrameCounter*>> list;
    {
      // Copies the list under the lock and queries it afterwards. The signalling thread takes the
      // same lock in isClosed() and OnTrack, so waiting for that thread while holding it could
      // deadlock. The plain counter pointers stay good because entries are not removed during the
      // peer's life.
      std::lock_guard guard(lock_);
      for (auto& [transceiver, counter] : perTransceiver_) list.emplace_back(transceiver, counter.get());
    }
    std::map<std::string, ReceivedVideo> counts;
    for (auto& [transceiver, counter] : list) {
      // Stopped transceivers drop out of the result, and one without a media id has no key to be
      // listed under.
      if (transceiver->stopped()) continue;
      if (auto mid = transceiver->mid()) counts[*mid] = counter->counts();
    }
    return counts;
  }

  // May be called repeatedly; only the first call does anything. The flag is set first so that
  // events arriving from then on are dropped, and the lock is released before pc_->Close(), which
  // waits for the signalling thread, where those events need the lock.
  void close() override {
    {
      std::lock_guard guard(lock_);
      if (closed_) return;
      closed_ = true;
    }
    if (pc_) {
      pc_->Close();
      // The tracks hold plain pointers to the counters, and a track may outlive this object
      // through other references, so each sink is taken off before the counters can go.
      for (auto& track : receivedTracks_) track->RemoveSink(&counter_);
      for (auto& [transceiver, counter] : perTransceiver_) {
        auto track = transceiver->receiver()->track();
        if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
          static_cast<webrtc::VideoTrackInterface*>(track.get())->RemoveSink(counter.get());
      }
    }
    receivedTracks_.clear();
    sender_ = nullptr;
    // A null pc_ is what the other methods test for "closed". The counters themselves stay, so
    // receivedVideo() still gives the final numbers.
    pc_ = nullptr;
  }

  // Observer (on the library's signalling thread).
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    if (isClosed() || !events_.onDataChannel) return;
    events_.onDataChannel(std::make_shared<Channel>(channel, DataChannel::Events{}));
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    if (isClosed() || !events_.onCandidate) return;
    // The candidate belongs to the library and is valid only during this call, so its text, index
    // and id are passed on instead.
    std::string line;
    candidate->ToString(&line);
    events_.onCandidate(line, candidate->sdp_mline_index(), candidate->sdp_mid());
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    if (isClosed() || !events_.onConnectionState) return;
    events_.onConnectionState(connectionState(state));
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    // Audio tracks are ignored. The check of the kind also makes the cast on the next line valid.
    if (isClosed() || !track || track->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) return;
    auto video = rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
    // Each track gets two sinks: the shared counter, which feeds the totals and the frame handler,
    // and one of its own for the counts by media id. The second has no handler, so a frame is
    // handed on once and not twice.
    video->AddOrUpdateSink(&counter_, rtc::VideoSinkWants());
    receivedTracks_.push_back(video);
    auto counter = std::make_unique<FrameCounter>();
    video->AddOrUpdateSink(counter.get(), rtc::VideoSinkWants());
    // The lock covers only the append, which receivedVideoByMid may be reading at that moment; the
    // library calls above are made without it.
    std::lock_guard guard(lock_);
    perTransceiver_.emplace_back(transceiver, std::move(counter));
  }

 private:
  // Events come on the signalling thread while close() may run on another, so the flag is read
  // under the lock.
  bool isClosed() {
    std::lock_guard guard(lock_);
    return closed_;
  }

  // Returns null only after telling `done` the reason, if it is set, so callers just return. Any
  // type other than an offer is read as an answer.
  std::unique_ptr<webrtc::SessionDescriptionInterface> parse(SdpType type, const std::string& sdp, const Done& done) {
    if (!pc_) {
      if (done) done(std::string("closed"));
      return nullptr;
    }
    webrtc::SdpParseError error;
    auto description = webrtc::CreateSessionDescription(
        type == SdpType::offer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer, sdp, &error);
    if (!description && done) done("not a session description: " + error.description);
    return description;
  }

  FactoryRuntime& runtime_;
  Configuration configuration_;
  Events events_;
  FrameCounter counter_;
  mutable std::mutex lock_;
  bool closed_ = false;
  // The counters are held by pointer so that the addresses registered as sinks stay the same when
  // the vector grows.
  std::vector<std::pair<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>, std::unique_ptr<FrameCounter>>>
      perTransceiver_;
  std::vector<rtc::scoped_refptr<webrtc::VideoTrackInterface>> receivedTracks_;
  std::shared_ptr<Sender> sender_;  // the one of addVideo
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

}  // namespace

std::shared_ptr<VideoSource> FactoryRuntime::makeScreenSource() { return std::make_shared<ScreenSource>(); }

// The peer keeps a reference to this runtime, which must therefore outlive it. On failure the
// result is null and `error` holds the library's message.
std::shared_ptr<PeerConnection> FactoryRuntime::makePeerConnection(const PeerConnection::Configuration& configuration,
                                                                   PeerConnection::Events events, std::string& error) {
  auto peer = std::make_shared<Peer>(*this, configuration, std::move(events));
  if (!peer->open(error)) return nullptr;
  return peer;
}

// Does nothing for a PeerConnection that is not a Peer. It has to come before the first frame
// arrives, and frames of every received video track reach the same handler.
void hand_on_received_frames(PeerConnection& connection, std::function<void(const I420Frame&)> onFrame) {
  if (auto* peer = dynamic_cast<Peer*>(&connection)) peer->handOnFrames(std::move(onFrame));
}

}  // namespace ombrel::streaming
