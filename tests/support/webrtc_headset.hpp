#pragma once
// The headset's WebRTC sender, in this process, for tests and benchmarks of
// the casting viewer: one send-only video track of a moving picture at a
// given size and 30 frames a second, in one codec (or the library's default
// order), its ICE candidates kept for the caller to pass on. Whoever uses it
// links ombrel_platform_webrtc.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrel::testing {

class WebRtcHeadset {
 public:
  struct Options {
    int width = 640, height = 360;
    std::string codec;  // "VP8", "H264" or empty for the library's order
  };

  WebRtcHeadset() : WebRtcHeadset(Options()) {}
  explicit WebRtcHeadset(Options options) : options_(std::move(options)) {
    using namespace ombrel::streaming;
    PeerConnection::Events events;
    events.onCandidate = [this](std::string candidate, int index, std::string mid) {
      std::lock_guard guard(lock_);
      candidates_.push_back({{"candidate", candidate}, {"index", index}, {"mid", mid}});
    };
    events.onConnectionState = [this](ConnectionState state) {
      connected = connected || state == ConnectionState::connected;
    };
    std::string error;
    source_ = Runtime::shared().makeScreenSource();
    peer = Runtime::shared().makePeerConnection({}, events, error);
    if (!peer) throw std::runtime_error(error);
    PeerConnection::SendSettings settings;
    settings.maxBitrate = options_.width * options_.height >= 1280 * 720 ? 8'000'000 : 2'500'000;
    settings.maxFramerate = 30;
    if (!peer->addVideo(*source_, settings, error)) throw std::runtime_error(error);
    peer->maintainResolution();
    if (!options_.codec.empty()) {
      std::vector<Codec> chosen;
      for (const auto& codec : Runtime::shared().senderVideoCodecs())
        if (codec.name == options_.codec && (codec.name != "H264" || codec.profileLevelId() == "42e01f"))
          chosen.push_back(codec);
      if (chosen.empty()) throw std::runtime_error("this WebRTC library sends no " + options_.codec);
      if (auto refused = peer->setCodecPreferences(chosen)) throw std::runtime_error(*refused);
    }
    pusher_ = std::thread([this] { push(); });
  }
  ~WebRtcHeadset() {
    stop_ = true;
    pusher_.join();
    peer->close();
  }
  WebRtcHeadset(const WebRtcHeadset&) = delete;
  WebRtcHeadset& operator=(const WebRtcHeadset&) = delete;

  // An offer made and set as local description, or "error: ..." .
  std::string offer() {
    std::promise<std::string> made;
    peer->createOffer([&](std::optional<std::string> sdp, std::string error) { made.set_value(sdp ? *sdp : "error: " + error); });
    std::string sdp = made.get_future().get();
    if (sdp.rfind("error", 0) == 0) return sdp;
    std::promise<std::optional<std::string>> set;
    peer->setLocalDescription(ombrel::streaming::SdpType::offer, sdp, [&](std::optional<std::string> e) { set.set_value(e); });
    auto failed = set.get_future().get();
    return failed ? "error: " + *failed : sdp;
  }
  // The answer applied; its error text, or none.
  std::optional<std::string> answered(const std::string& sdp) {
    std::promise<std::optional<std::string>> set;
    peer->setRemoteDescription(ombrel::streaming::SdpType::answer, sdp, [&](std::optional<std::string> e) { set.set_value(e); });
    return set.get_future().get();
  }
  // The local candidates found since the last call.
  std::vector<nlohmann::json> takeCandidates() {
    std::lock_guard guard(lock_);
    return std::exchange(candidates_, {});
  }
  // The statistics of the sent video (frames encoded and sent, codec).
  ombrel::streaming::Stats stats() {
    std::promise<ombrel::streaming::Stats> got;
    peer->stats([&](ombrel::streaming::Stats s) { got.set_value(std::move(s)); });
    return got.get_future().get();
  }
  // Frames handed to the encoder so far.
  int64_t framesMade() const { return made_; }

  std::atomic<bool> connected{false};
  std::shared_ptr<ombrel::streaming::PeerConnection> peer;

 private:
  // A moving picture at 30 frames a second: sliding gradients and a block
  // that crosses the picture, made straight in I420.
  void push() {
    const int w = options_.width, h = options_.height;
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop_; ++n) {
      auto planes = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2);
      uint8_t* y = planes->data();
      uint8_t* u = y + size_t(w) * h;
      uint8_t* v = u + size_t(w / 2) * (h / 2);
      for (int row = 0; row < h; ++row) {
        uint8_t* line = y + size_t(row) * w;
        for (int x = 0; x < w; ++x) line[x] = uint8_t(x + row + n * 4);
      }
      const int block = std::max(16, h / 6), bx = (n * 12) % std::max(1, w - block), by = h / 3;
      for (int row = by; row < by + block; ++row) std::fill(y + size_t(row) * w + bx, y + size_t(row) * w + bx + block, 235);
      for (int row = 0; row < h / 2; ++row) {
        std::fill(u + size_t(row) * (w / 2), u + size_t(row + 1) * (w / 2), uint8_t(128 + (row + n) % 64));
        std::fill(v + size_t(row) * (w / 2), v + size_t(row + 1) * (w / 2), uint8_t(160 - (row + n) % 48));
      }
      ombrel::streaming::I420Frame frame;
      frame.width = w;
      frame.height = h;
      frame.y = y;
      frame.u = u;
      frame.v = v;
      frame.strideY = w;
      frame.strideU = frame.strideV = w / 2;
      frame.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      frame.release = [planes] {};
      source_->push(std::move(frame));
      ++made_;
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);  // the headset's frame pace
    }
  }

  Options options_;
  std::mutex lock_;
  std::vector<nlohmann::json> candidates_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> made_{0};
  std::shared_ptr<ombrel::streaming::VideoSource> source_;
  std::thread pusher_;
};

}  // namespace ombrel::testing
