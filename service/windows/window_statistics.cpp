// The window share session's statistics: one log line every 10 seconds that
// sums up the outgoing video streams, and the raw report for the self test.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>

#include "common/log.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::windows {

namespace asio = boost::asio;

namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

void WindowShareSession::startStats() {
  lastStats_.clear();
  lastStatsAt_ = display::uptimeSeconds();
  statsTimer_.emplace(queue_);
  // The waiting timer holds the tick, the tick only knows itself: once the
  // session or its timer is gone, so is the tick.
  auto tick = std::make_shared<std::function<void(double)>>();
  std::weak_ptr<std::function<void(double)>> weakTick = tick;
  std::weak_ptr<WindowShareSession> weak = weak_from_this();
  *tick = [weak, weakTick](double after) {
    auto self = weak.lock();
    auto tick = weakTick.lock();
    if (!self || !tick || !self->statsTimer_) return;
    self->statsTimer_->expires_after(seconds(after));
    self->statsTimer_->async_wait([weak, tick](const boost::system::error_code& error) {
      if (error) return;
      auto self = weak.lock();
      if (!self || !self->statsTimer_) return;
      if (self->peer_) {
        self->peer_->stats([weak](streaming::Stats report) {
          auto self = weak.lock();
          if (!self) return;
          asio::post(self->queue_, [self, report = std::move(report)] {
            auto line = self->summary(report);
            if (!line.empty()) log("windows " + self->name_ + ": " + line);
          });
        });
      }
      (*tick)(self->settings_.statsInterval);
    });
  };
  (*tick)(settings_.statsFirst);
}

void WindowShareSession::statistics(std::function<void(std::optional<streaming::Stats>)> done) {
  asio::post(queue_, [self = shared_from_this(), done = std::move(done)] {
    if (!self->peer_) return done(std::nullopt);
    self->peer_->stats([done](streaming::Stats report) { done(std::move(report)); });
  });
}

std::string WindowShareSession::summary(const streaming::Stats& report) {
  double now = display::uptimeSeconds();
  double elapsed = std::max(now - lastStatsAt_, 0.001);
  lastStatsAt_ = now;
  if (report.outbounds.empty()) return {};
  std::vector<std::string> parts;
  double total = 0;
  for (const auto& out : report.outbounds) {
    std::string mid = out.mid.value_or("?");
    double bytes = out.bytesSent.value_or(0), frames = out.framesEncoded.value_or(0);
    auto previous = lastStats_.contains(mid) ? lastStats_[mid] : std::pair<double, double>{0, 0};
    lastStats_[mid] = {bytes, frames};
    double fps = (frames - previous.second) / elapsed;
    double mbits = (bytes - previous.first) * 8 / elapsed / 1'000'000;
    double encodeMs = out.totalEncodeTime.value_or(0) / std::max(frames, 1.0) * 1000;
    parts.push_back(mid + ": " + std::to_string(static_cast<int64_t>(out.frameWidth.value_or(0))) + "x" +
                    std::to_string(static_cast<int64_t>(out.frameHeight.value_or(0))) + " " + format("%.0f", fps) +
                    " fps " + format("%.1f", mbits) + " Mbit/s encode " + format("%.1f", encodeMs) + " ms " +
                    out.encoderImplementation.value_or("?") + " " + out.qualityLimitationReason.value_or("?"));
    total += mbits;
  }
  std::sort(parts.begin(), parts.end());
  std::string line = std::to_string(parts.size()) + " streams, " + format("%.1f", total) + " Mbit/s; ";
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  return line;
}

}  // namespace ombrel::windows
