#include "app/core/casting/viewer_webrtc.hpp"

#include <turbojpeg.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "app/core/casting/viewer_windows.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "platform/webrtc/received_frames.hpp"

namespace ombrel_desktop::macos {

namespace streaming = ombrel::streaming;
using Json = nlohmann::json;

namespace {

// The early candidates kept before the offer is applied, as a page keeps them.
constexpr size_t kEarlyCandidates = 128;

std::string text(const Json& event, const char* name) {
  auto found = event.find(name);
  return found != event.end() && found->is_string() ? found->get<std::string>() : "";
}

// A candidate's media line index: a whole number that fits, else 0 (as when
// it is missing).
int lineIndex(const Json& event) {
  auto found = event.find("index");
  if (found == event.end()) return 0;
  if (found->is_number_unsigned()) return found->get<uint64_t>() <= uint64_t(INT_MAX) ? int(found->get<uint64_t>()) : 0;
  if (found->is_number_integer()) {
    int64_t value = found->get<int64_t>();
    return value >= INT_MIN && value <= INT_MAX ? int(value) : 0;
  }
  if (found->is_number_float()) {
    double value = found->get<double>();
    return value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX ? int(value) : 0;
  }
  return 0;
}

void log(const std::string& line) { std::fprintf(stderr, "[Ombrel Desktop] casting: %s\n", line.c_str()); }

std::optional<std::string> jpeg(const Picture& frame) {
  tjhandle handle = tjInitCompress();
  if (!handle) return std::nullopt;
  const unsigned char* planes[3] = {frame.y(), frame.u(), frame.v()};
  int strides[3] = {frame.width, (frame.width + 1) / 2, (frame.width + 1) / 2};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompressFromYUVPlanes(handle, planes, frame.width, strides, frame.height, TJSAMP_420, &out, &size, 85,
                                   TJFLAG_FASTDCT);
  std::optional<std::string> result;
  if (rc == 0) result = std::string(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return result;
}

}  // namespace

std::string picture_body(const std::string& session, uint32_t frame, int width, int height, const std::string& codec,
                         const std::string& jpeg) {
  std::string body(1, char(kAppPictureFlag));
  for (size_t i = 0; i + 1 < session.size() && i < 32; i += 2) body += char(std::stoi(session.substr(i, 2), nullptr, 16));
  for (int s = 0; s < 32; s += 8) body += char((frame >> s) & 0xff);
  body += char(width & 0xff);
  body += char((width >> 8) & 0xff);
  body += char(height & 0xff);
  body += char((height >> 8) & 0xff);
  std::string name = codec.substr(0, 255);
  body += char(name.size());
  return body + name + jpeg;
}

std::optional<std::string> connection_state_name(streaming::ConnectionState state) {
  switch (state) {
    case streaming::ConnectionState::connected: return "connected";
    case streaming::ConnectionState::disconnected: return "disconnected";
    case streaming::ConnectionState::failed: return "failed";
    default: return std::nullopt;
  }
}

std::string answered_codec(const std::string& sdp) {
  std::smatch m;
  if (!std::regex_search(sdp, m, std::regex(R"(m=video \d+ \S+ (\d+))"))) return "";
  std::smatch r;
  if (!std::regex_search(sdp, r, std::regex("a=rtpmap:" + m[1].str() + R"( ([A-Za-z0-9-]+)/)"))) return "";
  return r[1];
}

CastAnswerer::CastAnswerer(std::shared_ptr<ViewerCast> viewer, std::shared_ptr<CastConnection> connection)
    : viewer_(std::move(viewer)), connection_(std::move(connection)) {}

CastAnswerer::~CastAnswerer() { close(); }

void CastAnswerer::close() {
  std::shared_ptr<streaming::PeerConnection> pc;
  std::shared_ptr<PicturePacer> pacer;
  {
    std::lock_guard guard(mutex_);
    pc = std::move(connection_pc_);
    connection_pc_.reset();
    pacer = std::move(pacer_);
    pacer_.reset();
    session_.clear();
    described_ = false;
  }
  if (pc) pc->close();
  // The last picture being handed on ends first.
  pacer.reset();
}

bool CastAnswerer::drawn(const std::string& session, uint32_t frame) {
  std::shared_ptr<PicturePacer> pacer;
  {
    std::lock_guard guard(mutex_);
    if (session != session_) return false;
    pacer = pacer_;
  }
  if (!pacer) return false;
  pacer->drawn(frame);
  return true;
}

void CastAnswerer::closeLater() {
  // Never on the library's own threads: a thread of its own ends it.
  std::thread([self = shared_from_this()] { self->close(); }).detach();
}

void CastAnswerer::observe(const Json& event) {
  if (!event.is_object()) return;
  std::string type = text(event, "type");
  std::string session = text(event, "session");
  std::optional<std::string> current;
  bool appAnswers = false;
  {
    std::lock_guard guard(viewer_->mutex);
    current = viewer_->session;
    appAnswers = viewer_->app_answers;
  }
  std::string mine;
  {
    std::lock_guard guard(mutex_);
    mine = session_;
  }
  // The watch the connection belonged to ended: so does the connection.
  if (!mine.empty() && (!current || *current != mine)) {
    close();
    mine.clear();
  }
  if (session.empty() || !current || session != *current) return;
  if (type == "offer") {
    if (!appAnswers) return;
    close();
    answer(session, text(event, "sdp"));
  } else if (type == "candidate") {
    std::string line = text(event, "candidate");
    if (line.empty()) return;
    std::shared_ptr<streaming::PeerConnection> pc;
    Candidate candidate{line, text(event, "mid"), lineIndex(event)};
    {
      std::lock_guard guard(mutex_);
      if (session_ != session || !described_) {
        // Before the offer is applied: kept for it, as a page keeps them.
        if (!appAnswers) return;
        if (earlyFor_ != session) {
          early_.clear();
          earlyFor_ = session;
        }
        if (early_.size() < kEarlyCandidates) early_.push_back(candidate);
        return;
      }
      pc = connection_pc_;
    }
    if (pc) pc->addIceCandidate(candidate.line, candidate.index, candidate.mid, nullptr);
  } else if (type == "stop" || type == "stream" || (type == "status" && text(event, "state") != "permission")) {
    if (mine == session) close();
  }
}

void CastAnswerer::fail(const std::string& session, const std::string& why) {
  log("the answer failed: " + why);
  std::string window;
  bool still = false;
  {
    std::lock_guard guard(viewer_->mutex);
    still = viewer_->session && *viewer_->session == session;
    window = viewer_->hosting_window();
  }
  closeLater();
  if (!still) return;
  // As a page's own answer fails: the watch stops and the viewer says why.
  if (connection_) (void)connection_->cast({{"session", session}, {"type", "stop"}});
  emit_page_event(window, "cast",
                  {{"type", "status"}, {"session", session}, {"state", "failed"},
                   {"message", "This computer couldn't play the headset's video: " + why}});
}

void CastAnswerer::connectionChanged(const std::string& session, streaming::ConnectionState state) {
  auto name = connection_state_name(state);
  if (!name) return;
  {
    std::lock_guard guard(mutex_);
    if (session_ != session) return;
  }
  std::string window;
  {
    std::lock_guard guard(viewer_->mutex);
    if (!viewer_->session || *viewer_->session != session) return;
    window = viewer_->hosting_window();
  }
  // The page follows it as it follows a connection of its own.
  emit_page_event(window, "cast", {{"type", "connection"}, {"session", session}, {"state", *name}});
}

void CastAnswerer::answer(const std::string& session, const std::string& offer) {
  std::weak_ptr<CastAnswerer> weak = weak_from_this();
  streaming::PeerConnection::Events events;
  events.onCandidate = [weak, session](std::string line, int index, std::string mid) {
    auto self = weak.lock();
    if (!self || !self->connection_) return;
    (void)self->connection_->cast(
        {{"candidate", line}, {"index", index}, {"mid", mid}, {"session", session}, {"type", "candidate"}});
  };
  events.onConnectionState = [weak, session](streaming::ConnectionState state) {
    if (state == streaming::ConnectionState::failed) log("the connection of watch " + session.substr(0, 8) + " failed");
    if (auto self = weak.lock()) self->connectionChanged(session, state);
  };
  // The headset is on the local network: no ICE servers.
  std::string error;
  auto pc = streaming::Runtime::shared().makePeerConnection({.servers = {}, .answerAsDtlsClient = true}, events, error);
  if (!pc) return fail(session, error.empty() ? "no peer connection" : error);
  streaming::hand_on_received_frames(*pc, [weak, session](const streaming::I420Frame& frame) {
    if (auto self = weak.lock()) self->picture(session, frame);
  });
  auto pacer = std::make_shared<PicturePacer>([weak, session](const Picture& picture) {
    if (auto self = weak.lock()) self->handOn(session, picture);
  });
  {
    std::lock_guard guard(mutex_);
    session_ = session;
    connection_pc_ = pc;
    pacer_ = std::move(pacer);
    described_ = false;
  }
  pc->setRemoteDescription(streaming::SdpType::offer, offer, [weak, session, pc](std::optional<std::string> failed) {
    auto self = weak.lock();
    if (!self) return;
    if (failed) return self->fail(session, *failed);
    std::vector<Candidate> early;
    {
      std::lock_guard guard(self->mutex_);
      if (self->session_ != session) return;
      self->described_ = true;
      if (self->earlyFor_ == session) early.swap(self->early_);
      self->early_.clear();
    }
    for (const auto& c : early) pc->addIceCandidate(c.line, c.index, c.mid, nullptr);
    pc->createAnswer([weak, session, pc](std::optional<std::string> sdp, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      if (!sdp) return self->fail(session, error);
      std::string answer = *sdp;
      pc->setLocalDescription(streaming::SdpType::answer, answer, [weak, session, answer](std::optional<std::string> failed) {
        auto self = weak.lock();
        if (!self) return;
        if (failed) return self->fail(session, *failed);
        {
          std::lock_guard guard(self->mutex_);
          if (self->session_ != session) return;
          self->codec_ = answered_codec(answer);
        }
        if (self->connection_)
          if (auto error = self->connection_->cast({{"sdp", answer}, {"session", session}, {"type", "answer"}}))
            self->fail(session, *error);
      });
    });
  });
}

void CastAnswerer::picture(const std::string& session, const streaming::I420Frame& frame) {
  // The decoder's thread only copies the picture: the pacer's thread encodes it.
  std::shared_ptr<PicturePacer> pacer;
  {
    std::lock_guard guard(mutex_);
    if (session_ != session) return;
    pacer = pacer_;
  }
  if (pacer) pacer->offer(frame.width, frame.height, frame.y, frame.strideY, frame.u, frame.strideU, frame.v, frame.strideV);
}

void CastAnswerer::handOn(const std::string& session, const Picture& picture) {
  std::string codec;
  {
    std::lock_guard guard(mutex_);
    if (session_ != session) return;
    codec = codec_;
  }
  auto image = jpeg(picture);
  if (!image) return;
  bool current = false;
  {
    std::lock_guard guard(viewer_->mutex);
    current = viewer_->session && *viewer_->session == session;
  }
  if (!current) return closeLater();
  viewer_->deliver_video(picture_body(session, picture.number, picture.width, picture.height, codec, *image));
}

}  // namespace ombrel_desktop::macos
