#include "service/display/display_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "common/log.hpp"
#include "service/display/channel_message.hpp"

namespace ombrel::display {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kCaptureDidNotStart = "The computer's screen capture did not start. Open the computer's desktop again.";
constexpr const char* kConnectionLost =
    "The video connection to the headset was lost. The computer and the headset need to reach each other on the same "
    "network.";

std::string newUuid() {
  static std::mutex lock;
  static boost::uuids::random_generator generate;
  std::lock_guard guard(lock);
  return boost::uuids::to_string(generate());
}

// A JSON number that is a signed 64-bit integer (no fraction).
std::optional<int64_t> int64Of(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> finiteOf(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// "stream": an unsigned 32-bit number other than 0 (whole numbers only).
std::optional<uint32_t> streamIdOf(const json& message) {
  auto value = int64Of(message, "stream");
  if (!value || *value <= 0 || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::string typeOf(const json& message) {
  auto it = message.find("type");
  return it != message.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

double sessionClock() { return uptimeSeconds(); }

std::shared_ptr<DisplaySession> DisplaySession::create(std::string name, Parts parts, OnEnd onEnd) {
  return std::shared_ptr<DisplaySession>(new DisplaySession(std::move(name), std::move(parts), std::move(onEnd)));
}

DisplaySession::DisplaySession(std::string name, Parts parts, OnEnd onEnd)
    : name_(std::move(name)),
      parts_(std::move(parts)),
      queue_(platform::makeQueue("ombrel.display.session")),
      onEnd_(std::move(onEnd)),
      lastStatsAt_(sessionClock()) {}

DisplaySession::~DisplaySession() {
  // Whatever still runs goes with the session.
  if (capture_) capture_->stop();
  if (usbEncoder_) usbEncoder_->invalidate();
  if (peer_) peer_->close();
}

template <class F>
void DisplaySession::onQueue(F work) {
  asio::post(queue_, [weak = Weak(weak_from_this()), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

void DisplaySession::after(double seconds, std::function<void(DisplaySession&)> work) {
  auto timer = std::make_shared<asio::steady_timer>(queue_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, weak = Weak(weak_from_this()), work = std::move(work)](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) work(*self);
  });
}

void DisplaySession::logLine(const std::string& text) const { log("display " + name_ + ": " + text); }

std::string DisplaySession::attach(Signal signaling, Video video) {
  std::string token = newUuid();
  {
    std::lock_guard guard(shared_);
    sharedVideo_ = std::move(video);
  }
  onQueue([signaling = std::move(signaling), token](DisplaySession& self) mutable {
    bool hadStream = self.signalingToken_.has_value() || self.stream().has_value();
    self.signaling_ = std::move(signaling);
    self.signalingToken_ = token;
    if (hadStream && self.peer_) self.logLine("signaling link back; the stream went on without it");
  });
  return token;
}

void DisplaySession::handle(json message) {
  onQueue([message = std::move(message)](DisplaySession& self) { self.dispatch(message); });
}

void DisplaySession::detach(const std::string& token) {
  onQueue([token](DisplaySession& self) {
    if (self.signalingToken_ != token) return;
    self.signaling_ = nullptr;
    self.signalingToken_.reset();
    {
      std::lock_guard guard(self.shared_);
      self.sharedVideo_ = nullptr;
    }
    if (self.channelOpen()) {
      self.logLine("signaling link closed; the stream goes on over its own connection");
      if (!self.connected_) self.endIfStillDisconnected(self.generation_);
      return;
    }
    self.stop();
    self.end();
  });
}

void DisplaySession::close() {
  onQueue([](DisplaySession& self) { self.stop(); });
}

void DisplaySession::closeNow() {
  std::promise<void> done;
  asio::post(queue_, [this, &done] {
    stop();
    done.set_value();
  });
  done.get_future().wait();
}

void DisplaySession::cursorOwnerChanged() {
  onQueue([](DisplaySession& self) { self.publishCursorOwner(); });
}

std::optional<std::string> DisplaySession::stream() const {
  std::lock_guard guard(shared_);
  return sharedStream_;
}

void DisplaySession::end() {
  if (!onEnd_) return;
  auto onEnd = std::move(onEnd_);
  onEnd_ = nullptr;
  onEnd(shared_from_this());
}

bool DisplaySession::channelOpen() const {
  return channel_ && channel_->state() == streaming::ChannelState::open;
}

void DisplaySession::sendOnChannel(const json& message) {
  if (channelOpen()) channel_->sendText(message.dump());
}

// Messages of the attached link.
void DisplaySession::dispatch(const json& message) {
  if (!message.is_object()) return;
  auto type = typeOf(message);
  if (type == "start") {
    DisplayOptions options(message);
    auto transport = message.find("transport");
    auto usbStream = streamIdOf(message);
    if (transport != message.end() && transport->is_string() && *transport == "usb" && usbStream) {
      startUSB(options, *usbStream);
    } else {
      start(options);
    }
    auto ownership = message.find("cursor_ownership");
    bool on = ownership != message.end() && ownership->is_boolean() && ownership->get<bool>();
    if (parts_.input) parts_.input->useCursorOwnership(on);
  } else if (type == "answer") {
    auto sdp = message.find("sdp");
    if (!peer_ || sdp == message.end() || !sdp->is_string()) return;
    int64_t run = generation_;
    peer_->setRemoteDescription(streaming::SdpType::answer, sdp->get<std::string>(),
                                [weak = Weak(weak_from_this()), run](std::optional<std::string> error) {
                                  if (!error) return;
                                  if (auto self = weak.lock()) {
                                    self->onQueue([run, error](DisplaySession& s) {
                                      if (s.generation_ != run) return;
                                      s.fail(DisplayError::failed("The headset's answer was refused: " + *error));
                                    });
                                  }
                                });
  } else if (type == "candidate") {
    auto candidate = message.find("candidate");
    if (!peer_ || candidate == message.end() || !candidate->is_string()) return;
    int index = 0;
    if (auto it = message.find("index"); it != message.end() && it->is_number()) {
      double d = it->get<double>();
      index = std::isfinite(d) && std::fabs(d) < 2147483648.0 ? static_cast<int>(d) : 0;
    }
    std::optional<std::string> mid;
    if (auto it = message.find("mid"); it != message.end() && it->is_string()) mid = it->get<std::string>();
    peer_->addIceCandidate(candidate->get<std::string>(), index, mid, nullptr);
  } else if (type == "usb_keyframe") {
    if (usbEncoder_) usbEncoder_->requestKeyframe();
  } else {
    perform(message);
  }
}

void DisplaySession::start(const DisplayOptions& options) {
  stop();
  int64_t run = ++generation_;
  {
    std::lock_guard guard(shared_);
    sharedStream_ = newUuid();
  }
  source_ = streaming::Runtime::shared().makeScreenSource();
  capture_ = makeCapture(run);
  // Frames go straight from the capture's thread to the video source.
  capture_->setFrameHandler([source = source_](std::shared_ptr<const VideoBuffer> buffer, uint64_t ns) {
    if (!buffer || buffer->format() != PixelFormat::i420) return;
    streaming::I420Frame frame;
    frame.width = buffer->width();
    frame.height = buffer->height();
    frame.y = buffer->y();
    frame.u = buffer->u();
    frame.v = buffer->v();
    frame.strideY = buffer->strideY();
    frame.strideU = buffer->strideU();
    frame.strideV = buffer->strideV();
    frame.timestampNs = static_cast<int64_t>(ns);
    frame.release = [buffer] {};
    source->push(std::move(frame));
  });
  after(parts_.timings.startWatchdog, [run](DisplaySession& self) {
    if (self.generation_ == run && !self.peer_) self.fail(DisplayError::failed(kCaptureDidNotStart));
  });
  openCapture(run, options, [run, options](DisplaySession& s, const StreamSource::Info& info) {
    s.connect(run, options, info);
  });
}

std::shared_ptr<StreamSource> DisplaySession::makeCapture(int64_t run) {
  return parts_.makeSource([weak = Weak(weak_from_this()), run](DisplayError error) {
    if (auto self = weak.lock()) {
      self->onQueue([run, error](DisplaySession& s) {
        if (s.generation_ == run) s.fail(error);
      });
    }
  });
}

void DisplaySession::startUSB(const DisplayOptions& given, uint32_t streamId) {
  stop();
  int64_t run = generation_;
  {
    std::lock_guard guard(shared_);
    sharedStream_ = newUuid();
  }
  DisplayOptions options = given;
  options.maxWidth = std::min<int64_t>(options.maxWidth, 1920);
  options.fps = std::min<int64_t>(options.fps, 60);
  capture_ = makeCapture(run);
  after(parts_.timings.startWatchdog, [run](DisplaySession& self) {
    if (self.generation_ == run && !self.usbEncoder_) self.fail(DisplayError::failed(kCaptureDidNotStart));
  });
  openCapture(run, options, [options, streamId](DisplaySession& s, const StreamSource::Info& info) {
    s.usbReady(options, streamId, info);
  });
}

void DisplaySession::usbReady(const DisplayOptions& options, uint32_t streamId, const StreamSource::Info& info) {
  std::shared_ptr<DisplayUSBEncoder> encoder;
  try {
    encoder = std::make_shared<DisplayUSBEncoder>(
        info.width, info.height, static_cast<int>(options.fps),
        [weak = Weak(weak_from_this()), streamId](std::vector<uint8_t> packet) {
          auto self = weak.lock();
          if (!self) return false;
          Video video;
          {
            std::lock_guard guard(self->shared_);
            video = self->sharedVideo_;
          }
          return video ? video(streamId, std::move(packet)) : false;
        });
  } catch (const DisplayError& error) {
    return fail(error);
  } catch (const std::exception& error) {
    return fail(DisplayError::failed(error.what()));
  }
  usbEncoder_ = encoder;
  if (parts_.input) parts_.input->setDisplay(info.displayID);
  if (signaling_) {
    signaling_({{"type", "usb_offer"}, {"stream", streamId}, {"width", info.width}, {"height", info.height},
                  {"fps", options.fps}});
  }
  canPublishCursorOwner_ = true;
  publishCursorOwner();
  capture_->setFrameHandler(
      [encoder](std::shared_ptr<const VideoBuffer> buffer, uint64_t ns) { encoder->submit(std::move(buffer), ns); });
  logLine("sending " + std::to_string(info.width) + "x" + std::to_string(info.height) + " H264 over USB");
}

// The capture opens on the worker pool; its result comes back to the queue,
// where it counts only while its run is current.
void DisplaySession::openCapture(int64_t run, const DisplayOptions& options,
                                 std::function<void(DisplaySession&, const StreamSource::Info&)> opened) {
  asio::post(platform::workers(), [weak = Weak(weak_from_this()), capture = capture_, options, run,
                                   opened = std::move(opened)] {
    std::function<void(DisplaySession&)> next;
    try {
      auto info = capture->start(options);
      next = [run, info, opened](DisplaySession& s) {
        if (s.generation_ == run) opened(s, info);
      };
    } catch (const DisplayError& error) {
      next = [run, error](DisplaySession& s) {
        if (s.generation_ == run) s.fail(error);
      };
    } catch (const std::exception& error) {
      next = [run, text = std::string(error.what())](DisplaySession& s) {
        if (s.generation_ == run) s.fail(DisplayError::failed(text));
      };
    }
    if (auto self = weak.lock()) self->onQueue(std::move(next));
  });
}

void DisplaySession::connect(int64_t run, const DisplayOptions& options, const StreamSource::Info& info) {
  if (generation_ != run || !source_) return;
  auto& runtime = streaming::Runtime::shared();
  streaming::PeerConnection::Configuration configuration;
  for (auto& server : options.ice) configuration.servers.push_back({server.urls, server.username, server.credential});
  auto tag = std::make_shared<int>(0);
  const void* peerTag = tag.get();
  Weak weak = weak_from_this();
  streaming::PeerConnection::Events events;
  events.onCandidate = [weak, peerTag, tag](std::string candidate, int index, std::string mid) {
    if (auto self = weak.lock()) {
      self->onQueue([peerTag, candidate, index, mid](DisplaySession& s) { s.localCandidate(peerTag, candidate, index, mid); });
    }
  };
  events.onConnectionState = [weak, peerTag](streaming::ConnectionState state) {
    if (auto self = weak.lock()) self->onQueue([peerTag, state](DisplaySession& s) { s.peerState(peerTag, state); });
  };
  std::string error;
  auto peer = runtime.makePeerConnection(configuration, std::move(events), error);
  if (!peer) {
    fail(DisplayError::failed("The video connection could not be created"));
    return;
  }
  peer_ = peer;
  peerTag_ = tag;
  if (parts_.input) parts_.input->setDisplay(info.displayID);

  streaming::PeerConnection::SendSettings settings;
  settings.trackId = "display";
  settings.streamIds = {"display"};
  settings.maxBitrate = options.maxBitrate;
  settings.maxFramerate = static_cast<double>(options.fps);
  settings.highNetworkPriority = true;
  if (!peer->addVideo(*source_, settings, error)) {
    fail(DisplayError::failed("The video track could not be added"));
    return;
  }
  auto codecs = geometry::ordered<streaming::Codec>(
      runtime.senderVideoCodecs(), options.codecs, [](const streaming::Codec& c) { return c.name; },
      [](const streaming::Codec& c) { return c.profileLevelId().rfind("64", 0) == 0; });
  if (auto refused = peer->setCodecPreferences(codecs)) logLine("codec preferences refused: " + *refused);
  if (getenv("OMBREL_DISPLAY_DEBUG")) {
    std::string send, receive;
    for (auto& c : codecs) send += (send.empty() ? "" : " ") + c.text();
    for (auto& c : runtime.receiverVideoCodecs()) receive += (receive.empty() ? "" : " ") + c.name;
    logLine("can send " + send);
    logLine("can receive " + receive);
  }
  peer->maintainResolution();
  peer->setBitrates(1'000'000, std::min<int64_t>(options.maxBitrate, 12'000'000), options.maxBitrate);

  auto channelEvents = [weak](const std::shared_ptr<int>& channelTag) {
    const void* key = channelTag.get();
    streaming::DataChannel::Events events;
    events.onState = [weak, key, channelTag](streaming::ChannelState state) {
      if (auto self = weak.lock()) self->onQueue([key, state](DisplaySession& s) { s.channelState(key, state); });
    };
    events.onMessage = [weak, key](std::string data, bool) {
      // Parsed here, on the library's thread; anything but an object is dropped.
      if (data.size() > kMaxChannelMessage) {
        if (auto self = weak.lock()) self->logLine("dropped a data channel message of " + std::to_string(data.size()) + " bytes");
        return;
      }
      auto message = readChannelMessage(data);
      if (!message) return;
      if (auto self = weak.lock()) {
        self->onQueue([key, message = std::move(*message)](DisplaySession& s) { s.channelMessage(key, message); });
      }
    };
    return events;
  };
  auto mainTag = std::make_shared<int>(1);
  channel_ = peer->createDataChannel("ombrel", true, std::nullopt, channelEvents(mainTag));
  channelTag_ = channel_ ? mainTag : nullptr;
  if (options.hoverChannel && channel_) {
    auto hoverTag = std::make_shared<int>(2);
    hoverChannel_ = peer->createDataChannel("ombrel-hover", false, 32, channelEvents(hoverTag));
    hoverChannelTag_ = hoverChannel_ ? hoverTag : nullptr;
  }

  peer->createOffer([weak, run, options, info, peerTag](std::optional<std::string> sdp, std::string error) {
    auto self = weak.lock();
    if (!self) return;
    if (!sdp) {
      self->onQueue([run, error](DisplaySession& s) {
        if (s.generation_ != run) return;
        s.fail(DisplayError::failed("No offer: " + (error.empty() ? std::string("unknown") : error)));
      });
      return;
    }
    self->onQueue([run, options, info, sdp = *sdp, peerTag](DisplaySession& s) {
      if (s.generation_ != run || s.peerTag_.get() != peerTag) return;
      s.peer_->setLocalDescription(streaming::SdpType::offer, sdp,
                                   [weak = Weak(s.weak_from_this()), run, options, info, sdp](std::optional<std::string> e) {
                                     if (auto self = weak.lock()) {
                                       self->onQueue([run, options, info, sdp, e](DisplaySession& s) {
                                         if (s.generation_ != run) return;
                                         if (e) return s.fail(DisplayError::failed("The offer was refused: " + *e));
                                         s.offered(run, options, info, sdp);
                                       });
                                     }
                                   });
    });
  });
}

void DisplaySession::offered(int64_t run, const DisplayOptions& options, const StreamSource::Info& info,
                             const std::string& sdp) {
  std::string codecs;
  for (auto& c : options.codecs) codecs += (codecs.empty() ? "" : ",") + c;
  logLine("offering " + std::to_string(info.width) + "x" + std::to_string(info.height) + " at " +
          std::to_string(options.fps) + " fps (display " + std::to_string(info.displayID) + ", " +
          std::to_string(info.pixelWidth) + "x" + std::to_string(info.pixelHeight) + " px), codecs " + codecs);
  json offer = {{"type", "offer"},
                {"sdp", sdp},
                {"width", info.width},
                {"height", info.height},
                {"fps", options.fps},
                // X11 has no separate point size: a point is a pixel.
                {"display",
                 {{"id", info.displayID},
                  {"pixel_width", info.pixelWidth},
                  {"pixel_height", info.pixelHeight},
                  {"point_width", info.pixelWidth},
                  {"point_height", info.pixelHeight}}},
                {"input", parts_.input ? parts_.input->permitted() : false}};
  if (auto id = stream()) offer["session"] = *id;
  if (channel_) offer["channel"] = "ombrel";
  if (signaling_) signaling_(offer);
  if (!channel_) {
    canPublishCursorOwner_ = true;
    publishCursorOwner();
  }
  startStats(run);
}

void DisplaySession::stop() {
  ++generation_;
  if (statsTimer_) statsTimer_->cancel();
  statsTimer_.reset();
  bool had = capture_ || peer_;
  if (capture_) capture_->stop();
  capture_.reset();
  if (usbEncoder_) usbEncoder_->invalidate();
  usbEncoder_.reset();
  if (channel_) channel_->close();
  channel_.reset();
  channelTag_.reset();
  if (hoverChannel_) hoverChannel_->close();
  hoverChannel_.reset();
  hoverChannelTag_.reset();
  if (parts_.input) parts_.input->resetOrder();
  cursorOwner_.reset();
  canPublishCursorOwner_ = false;
  if (peer_) peer_->close();
  peer_.reset();
  peerTag_.reset();
  connected_ = false;
  source_.reset();
  if (parts_.input) parts_.input->release();
  {
    std::lock_guard guard(shared_);
    sharedStream_.reset();
  }
  if (had) logLine("stopped");
}

void DisplaySession::fail(const DisplayError& error) {
  logLine(error.code() + ": " + error.message());
  json message = {{"type", "error"}, {"code", error.code()}, {"message", error.message()}};
  sendOnChannel(message);
  if (signaling_) signaling_(message);
  stop();
  if (!signaling_) end();
}

void DisplaySession::perform(const json& message) {
  auto type = typeOf(message);
  if (type == "stop") {
    stop();
    deliver({{"type", "stopped"}});
    if (!signaling_) end();
  } else if (type == "pointer" || type == "pointer_click" || type == "scroll") {
    postInput(message);
    if (auto sequence = int64Of(message, "pointer_seq"); sequence && parts_.input) {
      postHover(parts_.input->advance(*sequence));
    }
  } else if (type == "text" || type == "key" || type == "hid_key") {
    postInput(message);
  }
}

void DisplaySession::postInput(const json& message) {
  if (!parts_.input) return;
  if (auto warning = parts_.input->handle(message)) {
    deliver({{"type", "error"}, {"code", "accessibility"}, {"message", *warning}});
  }
}

void DisplaySession::postHover(const std::optional<StreamInput::Hover>& hover) {
  if (hover) postInput({{"type", "hover"}, {"u", hover->u}, {"v", hover->v}});
}

void DisplaySession::deliver(const json& message) {
  if (channelOpen()) {
    channel_->sendText(message.dump());
  } else if (signaling_) {
    signaling_(message);
  }
}

void DisplaySession::publishCursorOwner() {
  if (!canPublishCursorOwner_) return;
  std::optional<std::string> owner = parts_.input ? parts_.input->cursorOwner() : std::nullopt;
  if (owner == cursorOwner_) return;
  cursorOwner_ = owner;
  deliver({{"type", "cursor_owner"}, {"name", owner ? json(*owner) : json(nullptr)}});
}

void DisplaySession::endIfStillDisconnected(int64_t run) {
  after(parts_.timings.endCheck, [run](DisplaySession& self) {
    if (self.generation_ != run || self.signaling_ || self.connected_ || !self.peer_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", self.parts_.timings.endCheck);
    self.logLine(std::string("no signaling link and no connection to the headset for ") + seconds +
                 " s; ending the stream");
    self.stop();
    self.end();
  });
}

void DisplaySession::localCandidate(const void* peer, const std::string& candidate, int index, const std::string& mid) {
  if (!peerTag_ || peerTag_.get() != peer) return;
  if (signaling_) signaling_({{"type", "candidate"}, {"candidate", candidate}, {"index", index}, {"mid", mid}});
}

void DisplaySession::peerState(const void* peer, streaming::ConnectionState state) {
  if (!peerTag_ || peerTag_.get() != peer) return;
  switch (state) {
    case streaming::ConnectionState::connected:
      connected_ = true;
      logLine("connected");
      break;
    case streaming::ConnectionState::disconnected:
      connected_ = false;
      if (!signaling_) endIfStillDisconnected(generation_);
      break;
    case streaming::ConnectionState::failed:
      fail(DisplayError::failed(kConnectionLost));
      break;
    default:
      break;
  }
}

void DisplaySession::channelState(const void* channel, streaming::ChannelState state) {
  if (!channelTag_ || channelTag_.get() != channel) return;
  if (state == streaming::ChannelState::open) {
    logLine("input channel open");
    canPublishCursorOwner_ = true;
    publishCursorOwner();
  } else if (state == streaming::ChannelState::closed) {
    logLine("the headset closed the stream");
    stop();
    if (!signaling_) end();
  }
}

void DisplaySession::channelMessage(const void* channel, const json& message) {
  bool onMain = channelTag_ && channelTag_.get() == channel;
  bool onHover = hoverChannelTag_ && hoverChannelTag_.get() == channel;
  if (!onMain && !onHover) return;
  if (typeOf(message) == "hover") {
    if (!hoverChannel_ || !parts_.input) return;
    auto sequence = int64Of(message, "pointer_seq");
    auto after = int64Of(message, "after");
    auto u = finiteOf(message, "u");
    auto v = finiteOf(message, "v");
    if (!sequence || !after || !u || !v) return;
    postHover(parts_.input->hover({*sequence, *after, *u, *v}));
    return;
  }
  if (onMain) perform(message);
}

void DisplaySession::startStats(int64_t run) {
  lastBytes_ = 0;
  lastStatsAt_ = sessionClock();
  statsTimer_ = std::make_unique<asio::steady_timer>(queue_);
  auto* timer = statsTimer_.get();
  // The waiting timer holds the schedule, the schedule only knows itself:
  // once the wait ends for good, so does the schedule.
  auto schedule = std::make_shared<std::function<void(double)>>();
  std::weak_ptr<std::function<void(double)>> weakSchedule = schedule;
  *schedule = [weak = Weak(weak_from_this()), timer, run, weakSchedule](double seconds) {
    auto schedule = weakSchedule.lock();
    if (!schedule) return;
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    timer->async_wait([weak, run, schedule](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->generation_ != run) return;
      if (self->peer_) {
        self->peer_->stats([weak, run](streaming::Stats stats) {
          if (auto s = weak.lock()) {
            s->onQueue([stats = std::move(stats), run](DisplaySession& session) {
              if (session.generation_ != run) return;
              if (auto line = session.summary(stats, sessionClock())) session.logLine(*line);
            });
          }
        });
      }
      (*schedule)(self->parts_.timings.statsEvery);
    });
  };
  (*schedule)(parts_.timings.firstStats);
}

std::optional<std::string> DisplaySession::summary(const streaming::Stats& stats, double now) {
  if (!stats.outbound) return std::nullopt;
  const auto& out = *stats.outbound;
  double bytes = out.bytesSent.value_or(0);
  double previousBytes = lastBytes_;
  double previousAt = lastStatsAt_;
  lastBytes_ = bytes;
  lastStatsAt_ = now;
  double interval = std::max(now - previousAt, 0.001);
  std::string codec = out.codecId && out.mimeType ? *out.mimeType : "?";
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", (bytes - previousBytes) * 8 / interval / 1'000'000);
  auto whole = [](const std::optional<double>& value) {
    return std::to_string(static_cast<long long>(std::trunc(value.value_or(0))));
  };
  return codec + " " + whole(out.frameWidth) + "x" + whole(out.frameHeight) + " " + whole(out.framesPerSecond) +
         " fps " + rate + " Mbit/s encoder " + out.encoderImplementation.value_or("?") + " limited by " +
         out.qualityLimitationReason.value_or("?") + " keyframes " + whole(out.keyFramesEncoded) + " nacks " +
         whole(out.nackCount) + " plis " + whole(out.pliCount);
}

}  // namespace ombrel::display
