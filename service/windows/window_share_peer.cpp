// The window share session's one peer connection: a send-only transceiver per
// window, the bitrate budget, offers one at a time, and generations so that
// late callbacks of an older connection do nothing.
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::windows {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kNoConnection = "The video connection could not be created";
constexpr const char* kNoVideo = "The window's video could not be added";
constexpr const char* kNoAnswer = "The headset did not answer the window offer.";
constexpr const char* kLost = "The windows' video connection to the headset was lost.";

std::vector<streaming::IceServer> iceOf(const WindowOptions& options) {
  std::vector<streaming::IceServer> servers;
  for (const auto& s : options.ice) servers.push_back({s.urls, s.username, s.credential});
  return servers;
}

}  // namespace

// Raises the number before anything else, so offers, answers and timers of the former connection
// no longer match. It does not close an earlier peer: callers come here only while peer_ is empty.
// If the library gives none, peer_ stays empty, the negotiate() that follows returns at once, and
// the next add() tries again.
void WindowShareSession::makePeer() {
  peerNumber_ += 1;
  negotiating_ = false;
  negotiateAgain_ = false;
  answerTimer_.reset();
  rebuildTimer_.reset();
  streaming::PeerConnection::Configuration configuration;
  // One connection carries all windows, so the ICE servers come from the first window's options
  // alone.
  if (!windows_.empty()) configuration.servers = iceOf(windows_.begin()->second->options);
  configuration.answerAsDtlsClient = false;
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  // The events are needed before the peer exists, so they share a slot that is filled once it is
  // made. On the queue they compare it with peer_; a callback of a replaced connection finds
  // another peer, or none, and drops out. The slot is weak so that the callbacks do not keep their
  // own connection alive.
  auto current = std::make_shared<std::weak_ptr<streaming::PeerConnection>>();
  streaming::PeerConnection::Events events;
  events.onCandidate = [weak, current](std::string candidate, int index, std::string mid) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [self, current, candidate, index, mid] {
      if (!self->peer_ || self->peer_ != current->lock()) return;
      self->send({{"type", "window_candidate"},
                  {"peer", self->peerNumber_},
                  {"candidate", candidate},
                  {"index", index},
                  {"mid", mid}});
    });
  };
  events.onConnectionState = [weak, current](streaming::ConnectionState state) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->queue_, [self, current, state] {
      if (!self->peer_ || self->peer_ != current->lock()) return;
      if (state == streaming::ConnectionState::failed) {
        self->peerFailed(self->peerNumber_, kLost);
      } else if (state == streaming::ConnectionState::connected) {
        // A connection that came up ends the run of failures, so the next loss is rebuilt without
        // a pause.
        self->failuresInARow_ = 0;
        log("windows " + self->name_ + ": connected");
      }
    });
  };
  std::string error;
  auto peer = streaming::Runtime::shared().makePeerConnection(configuration, std::move(events), error);
  if (!peer) {
    log("windows " + name_ + ": failed: " + kNoConnection);
    send({{"type", "window_error"}, {"code", "failed"}, {"message", kNoConnection}});
    return;
  }
  *current = peer;
  peer_ = peer;
  for (auto& [id, window] : windows_) {  // ascending ids
    // The old transceiver belonged to the earlier connection. The window's source and capture stay
    // as they are, so a rebuild needs no new capture.
    window->transceiver.reset();
    addTransceiver(*window);
  }
  startStats();
}

// When the sender cannot be added the window stays shared without a transceiver, and negotiate()
// leaves it out of the track map.
void WindowShareSession::addTransceiver(SharedWindow& window) {
  if (!peer_) return;
  streaming::PeerConnection::SendSettings settings;
  settings.trackId = "window-" + std::to_string(window.id);
  settings.streamIds = {settings.trackId};
  settings.maxBitrate = window.maxBitrate;
  settings.maxFramerate = static_cast<double>(window.focused ? window.options.fps : window.options.unfocusedFps);
  settings.highNetworkPriority = true;
  // focus() sets the same two priorities and rates on a live sender; both places must agree, or a
  // rebuild would change the balance between windows.
  settings.bitratePriority = window.focused ? 4.0 : 1.0;
  std::string error;
  auto sender = peer_->addVideoSender(*window.source, settings, error);
  if (!sender) {
    fail(window.id, "failed", kNoVideo);
    return;
  }
  auto& runtime = streaming::Runtime::shared();
  // codecs_ holds the wish of the latest open or test message, so a rebuild applies that one to
  // every window.
  auto codecs = display::geometry::ordered<streaming::Codec>(
      runtime.senderVideoCodecs(), codecs_, [](const streaming::Codec& c) { return c.name; },
      [](const streaming::Codec& c) { return c.profileLevelId().starts_with("64"); });
  if (auto refused = sender->setCodecPreferences(codecs))
    log("windows " + name_ + ": codec preferences refused: " + *refused);
  sender->maintainResolution();
  window.transceiver = sender;
  updateBitrates();
}

// The budget is the sum of the windows' own limits, held between 2 and 80 million. Three windows
// of 8'000'000 each give 1'000'000, 12'000'000 and 24'000'000; fifteen of 10'000'000 end at
// 80'000'000.
void WindowShareSession::updateBitrates() {
  int64_t total = 0;
  for (auto& [id, w] : windows_) total += w->maxBitrate;
  total = windows_.empty() ? 2'000'000 : std::clamp<int64_t>(total, 2'000'000, 80'000'000);
  if (peer_) peer_->setBitrates(1'000'000, std::min<int64_t>(total, 12'000'000), total);
}

void WindowShareSession::negotiate() {
  if (!peer_) return;
  if (negotiating_) {
    // However many requests come during an exchange, they lead to one further offer, which covers
    // them all.
    negotiateAgain_ = true;
    return;
  }
  negotiating_ = true;
  negotiateAgain_ = false;
  int64_t n = peerNumber_;
  auto peer = peer_;
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  // The callbacks keep the peer alive until its description is set, but hold the session only
  // weakly. They post to queue_ before they touch its state.
  peer->createOffer([weak, n, peer](std::optional<std::string> sdp, std::string error) {
    auto self = weak.lock();
    if (!self) return;
    if (!sdp) {
      asio::post(self->queue_, [self, n, error] {
        self->peerFailed(n, "No offer: " + (error.empty() ? std::string("unknown") : error));
      });
      return;
    }
    peer->setLocalDescription(streaming::SdpType::offer, *sdp, [weak, n, sdp](std::optional<std::string> refused) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->queue_, [self, n, sdp, refused] {
        // closePeer() or a rebuild may have raised the number while the description was being set;
        // this offer then belongs to no one.
        if (n != self->peerNumber_) return;
        if (refused) {
          self->peerFailed(n, "The offer was refused: " + *refused);
          return;
        }
        // A transceiver gets its mid when the local description is applied, so the map can be
        // built only now. A window added since the offer was created has no mid yet and is
        // skipped; its own request to negotiate brings the next offer.
        json tracks = json::object();
        for (auto& [id, w] : self->windows_) {
          if (!w->transceiver || w->transceiver->stopped()) continue;
          auto mid = w->transceiver->mid();
          if (!mid.empty()) tracks[mid] = id;
        }
        self->send({{"type", "window_offer"},
                    {"sdp", *sdp},
                    {"peer", n},
                    {"tracks", tracks},
                    {"input", self->inputAllowed_}});
        self->answerTimer_.emplace(self->queue_);
        self->answerTimer_->expires_after(seconds(self->settings_.answerTimeout));
        std::weak_ptr<WindowShareSession> weak = self;
        self->answerTimer_->async_wait([weak, n](const boost::system::error_code& error) {
          if (error) return;
          if (auto self = weak.lock()) self->peerFailed(n, kNoAnswer);
        });
      });
    });
  });
}

// A message without a "peer" number is taken to mean the current connection; one with another
// number is late and is dropped, as is an answer while no offer is out.
void WindowShareSession::answer(const json& message) {
  auto sdp = message.find("sdp");
  if (!peer_ || sdp == message.end() || !sdp->is_string()) return;
  if (auto p = message.find("peer"); p != message.end() && p->is_number()) {
    auto n = integerOf(message, "peer");
    if (!n || *n != peerNumber_) return;
  }
  if (!negotiating_) return;
  answerTimer_.reset();
  int64_t n = peerNumber_;
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  peer_->setRemoteDescription(streaming::SdpType::answer, sdp->get<std::string>(),
                              [weak, n](std::optional<std::string> refused) {
                                auto self = weak.lock();
                                if (!self) return;
                                asio::post(self->queue_, [self, n, refused] {
                                  if (n != self->peerNumber_) return;
                                  // Cleared only once the answer is applied or refused; a new
                                  // offer before that would cut into the running exchange.
                                  self->negotiating_ = false;
                                  if (refused) {
                                    self->peerFailed(n, "The headset's answer was refused: " + *refused);
                                    return;
                                  }
                                  // The library forgets the bounds when it applies a description.
                                  self->updateBitrates();
                                  if (self->negotiateAgain_) self->negotiate();
                                });
                              });
}

// A failure reported twice does harm only once: the first call empties peer_ and a rebuild raises
// the number, so the second returns here.
void WindowShareSession::peerFailed(int64_t generation, const std::string& message) {
  if (generation != peerNumber_ || !peer_) return;
  log("windows " + name_ + ": " + message);
  peer_->close();
  peer_.reset();
  answerTimer_.reset();
  negotiating_ = false;
  negotiateAgain_ = false;
  if (windows_.empty()) return;
  send({{"type", "window_error"}, {"code", "reconnecting"}, {"message", message}});
  // A peer that keeps failing must not make the session spin: the first
  // rebuild is at once, later ones in a row wait longer each time.
  double pause = 0;
  // With a first pause of F the waits in a row are 0, F, 2F, 4F and so on, up to
  // reconnectMaxPause.
  if (failuresInARow_ > 0)
    pause = std::min(settings_.reconnectMaxPause, settings_.reconnectFirstPause * std::pow(2.0, failuresInARow_ - 1));
  failuresInARow_ += 1;
  if (pause <= 0) {
    makePeer();
    negotiate();
    return;
  }
  int64_t n = peerNumber_;
  rebuildTimer_.emplace(queue_);
  rebuildTimer_->expires_after(seconds(pause));
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  rebuildTimer_->async_wait([weak, n](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    // Resetting a timer can come too late for a handler that is already queued, and add() may have
    // made a peer meanwhile, so everything is checked again.
    if (!self || self->peer_ || self->peerNumber_ != n || self->windows_.empty()) return;
    self->makePeer();
    self->negotiate();
  });
}

// Raises the number as well, so callbacks still under way match nothing. After connection 1 is
// closed the number is 2 and the next connection is 3: numbers may skip, and are only good for
// comparing. The timers stop here too; add() starts the watch again.
void WindowShareSession::closePeer() {
  answerTimer_.reset();
  rebuildTimer_.reset();
  negotiating_ = false;
  negotiateAgain_ = false;
  peerNumber_ += 1;
  if (peer_) peer_->close();
  peer_.reset();
  statsTimer_.reset();
  watchTimer_.reset();
  failuresInARow_ = 0;
}

}  // namespace ombrel::windows
