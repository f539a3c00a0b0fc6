#include "service/windows/window_selftest.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <thread>

#include "common/log.hpp"
#include "platform/portal/screen_cast.hpp"
#include "platform/portal/session_type.hpp"
#include "service/display/video_frame.hpp"
#include "service/windows/window_catalog.hpp"
#include "service/windows/window_share_session.hpp"

namespace ombrel::windows {

using nlohmann::json;

namespace {

template <class T>
const T* byMid(const std::vector<T>& list, const std::string& mid) {
  for (const auto& entry : list)
    if (entry.mid && *entry.mid == mid) return &entry;
  return nullptr;
}

std::optional<streaming::Stats> await(std::function<void(std::function<void(std::optional<streaming::Stats>)>)> ask) {
  auto promise = std::make_shared<std::promise<std::optional<streaming::Stats>>>();
  auto future = promise->get_future();
  ask([promise](std::optional<streaming::Stats> report) { promise->set_value(std::move(report)); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

double WindowSelfTest::cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

json WindowSelfTest::opening(json message) const {
  message["fps"] = options_.fps;
  message["unfocused_fps"] = options_.unfocusedFps.value_or(options_.fps);
  message["max_pixels"] = std::max<int64_t>(options_.width * options_.height, 76'800);
  if (options_.codecs) message["codecs"] = *options_.codecs;
  return message;
}

void WindowSelfTest::record(const std::string& code, const std::string& message) {
  std::lock_guard guard(lock_);
  if (!failure_) failure_ = {code, message};
}

void WindowSelfTest::receive(const json& message) {
  auto type = message.value("type", std::string());
  if (type == "window_opened") {
    auto id = WindowShareSession::windowID(message);
    if (!id) return;
    std::lock_guard guard(lock_);
    open_.insert(*id);
    counters_.insert(*id);
  } else if (type == "window_closed") {
    auto id = WindowShareSession::windowID(message);
    std::lock_guard guard(lock_);
    if (id && open_.erase(*id)) closed_.insert(*id);
  } else if (type == "window_offer") {
    answerOffer(message);
  } else if (type == "window_candidate") {
    auto peer = message.find("peer");
    auto candidate = message.find("candidate");
    if (peer == message.end() || !peer->is_number() || candidate == message.end() || !candidate->is_string()) return;
    std::shared_ptr<streaming::PeerConnection> current;
    {
      std::lock_guard guard(lock_);
      if (peer->get<int64_t>() != peerNumber_) return;
      current = peer_;
    }
    if (!current) return;
    auto index = message.find("index");
    auto mid = message.find("mid");
    current->addIceCandidate(candidate->get<std::string>(),
                             index != message.end() && index->is_number() ? index->get<int>() : 0,
                             mid != message.end() && mid->is_string() ? std::optional(mid->get<std::string>())
                                                                       : std::nullopt,
                             nullptr);
  } else if (type == "window_error") {
    auto code = message.value("code", std::string("failed"));
    if (code == "reconnecting") return;
    record(code, message.value("message", std::string()));
  }
}

void WindowSelfTest::answerOffer(const json& message) {
  auto sdp = message.find("sdp");
  auto peer = message.find("peer");
  if (sdp == message.end() || !sdp->is_string() || peer == message.end() || !peer->is_number()) return;
  int64_t number = peer->get<int64_t>();
  std::map<std::string, uint32_t> tracks;
  if (auto t = message.find("tracks"); t != message.end() && t->is_object())
    for (auto& [mid, id] : t->items())
      if (id.is_number()) tracks[mid] = id.get<uint32_t>();
  std::shared_ptr<streaming::PeerConnection> receiver, old;
  bool fresh = false;
  {
    std::lock_guard guard(lock_);
    offers_ += 1;
    tracks_ = tracks;
    fresh = number != peerNumber_;
    if (fresh) {
      old = std::move(peer_);
      peerNumber_ = number;
    }
    receiver = peer_;
  }
  // The library's calls wait for its threads, whose completions may want the lock: never under it.
  if (old) old->close();
  if (fresh) {
    streaming::PeerConnection::Events events;
    std::weak_ptr<WindowSelfTest> weak = weak_from_this();
    events.onCandidate = [weak, number](std::string candidate, int index, std::string mid) {
      auto self = weak.lock();
      if (!self || !self->session_) return;
      self->session_->handle(
          {{"type", "window_candidate"}, {"peer", number}, {"candidate", candidate}, {"index", index}, {"mid", mid}});
    };
    std::string error;
    receiver = streaming::Runtime::shared().makePeerConnection({}, std::move(events), error);
    std::lock_guard guard(lock_);
    if (peerNumber_ == number) peer_ = receiver;
  }
  if (!receiver) {
    record("failed", "no peer connection");
    return;
  }
  std::weak_ptr<WindowSelfTest> weak = weak_from_this();
  receiver->setRemoteDescription(streaming::SdpType::offer, sdp->get<std::string>(), [weak, receiver, number](
                                                                                         std::optional<std::string> e) {
    auto self = weak.lock();
    if (!self) return;
    if (e) return self->record("failed", "offer refused: " + *e);
    receiver->createAnswer([weak, receiver, number](std::optional<std::string> answer, std::string error) {
      auto self = weak.lock();
      if (!self) return;
      if (!answer) return self->record("failed", "no answer: " + (error.empty() ? std::string("unknown") : error));
      receiver->setLocalDescription(streaming::SdpType::answer, *answer,
                                    [weak, answer, number](std::optional<std::string> e) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      if (e) return self->record("failed", "answer refused: " + *e);
                                      self->session_->handle(
                                          {{"type", "window_answer"}, {"sdp", *answer}, {"peer", number}});
                                    });
    });
  });
}

std::optional<uint32_t> WindowSelfTest::portalShareEntry() {
  if (platform::sessionType() != platform::SessionType::wayland) return std::nullopt;
  try {
    uint32_t sources = portal::screenCastOffer().sourceTypes;
    if (sources & portal::kWindowSource) return kPortalWindowEntry;
    if (sources & portal::kMonitorSource) return kPortalScreenEntry;
  } catch (const portal::PortalError&) {
  }
  return std::nullopt;
}

int32_t WindowSelfTest::run() {
  auto [report, status] = runReport();
  std::string line = report.dump(-1, ' ', false, json::error_handler_t::replace);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return status;
}

std::pair<json, int32_t> WindowSelfTest::runReport() {
  std::weak_ptr<WindowSelfTest> weak = weak_from_this();
  session_ = WindowShareSession::create("selftest", [weak](const json& message) {
    if (auto self = weak.lock()) self->receive(message);
  });
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  auto started = clock::now();
  std::vector<WindowCatalog::Info> real;
  // On a Wayland desktop the windows come through its portal: each opening
  // of its entry is a share of its own.
  const std::optional<uint32_t> portalEntry = options_.real ? portalShareEntry() : std::nullopt;
  if (portalEntry) {
    for (int64_t i = 0; i < options_.count; ++i)
      session_->handle(opening({{"type", "window_open"}, {"window", *portalEntry}}));
  } else if (options_.real) {
    real = WindowCatalog::shared().onScreen();
    if (static_cast<int64_t>(real.size()) < options_.count) {
      session_->close();
      return {{{"ok", false}, {"code", "no_windows"}, {"message", "only " + std::to_string(real.size()) + " windows on screen"}},
              1};
    }
    for (int64_t i = 0; i < options_.count; ++i) session_->handle(opening({{"type", "window_open"}, {"window", real[i].id}}));
  } else {
    session_->handle(opening({{"type", "window_test"},
                              {"count", options_.count},
                              {"width", options_.width},
                              {"height", options_.height},
                              {"still", options_.still}}));
  }
  bool skipReplacement = options_.count < 2 || options_.seconds < 3;
  bool replaced = false, midpoint = false;
  auto spanStart = clock::now();
  double cpuStart = cpuSeconds();
  std::map<std::string, int64_t> snapshot;  // frames by mid at the midpoint
  std::map<uint32_t, int64_t> snapshotById;
  auto framesById = [&] {
    std::map<std::string, streaming::ReceivedVideo> byMid;
    std::map<std::string, uint32_t> tracks;
    std::shared_ptr<streaming::PeerConnection> receiver;
    {
      std::lock_guard guard(lock_);
      receiver = peer_;
      tracks = tracks_;
    }
    if (receiver) byMid = receiver->receivedVideoByMid();
    std::map<uint32_t, streaming::ReceivedVideo> byId;
    for (auto& [mid, video] : byMid)
      if (auto t = tracks.find(mid); t != tracks.end()) byId[t->second] = video;
    return byId;
  };
  // Frames of earlier connections stay counted: each window keeps its best count.
  std::map<uint32_t, streaming::ReceivedVideo> counted;
  auto count = [&] {
    for (auto& [id, video] : framesById()) {
      auto& c = counted[id];
      if (video.frames >= c.frames) c = video;
    }
  };
  while (since(started) < options_.seconds) {
    {
      std::lock_guard guard(lock_);
      if (failure_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count();
    if (!skipReplacement && !replaced && since(started) >= options_.seconds / 3) {
      std::optional<uint32_t> first;
      {
        std::lock_guard guard(lock_);
        if (!open_.empty()) first = *open_.begin();
      }
      if (first) {
        session_->handle({{"type", "window_close"}, {"window", *first}});
        if (portalEntry) {
          session_->handle(opening({{"type", "window_open"}, {"window", *portalEntry}}));
        } else if (options_.real) {
          auto now = WindowCatalog::shared().onScreen();
          if (static_cast<int64_t>(now.size()) > options_.count)
            session_->handle(opening({{"type", "window_open"}, {"window", now[options_.count].id}}));
        } else {
          session_->handle(opening({{"type", "window_test"},
                                    {"count", 1},
                                    {"width", options_.width},
                                    {"height", options_.height},
                                    {"still", options_.still}}));
        }
        replaced = true;
      }
    }
    if (!midpoint && since(started) >= options_.seconds * 0.5) {
      midpoint = true;
      for (auto& [id, video] : counted) snapshotById[id] = video.frames;
      cpuStart = cpuSeconds();
      spanStart = clock::now();
    }
  }
  std::optional<std::pair<std::string, std::string>> failure;
  {
    std::lock_guard guard(lock_);
    failure = failure_;
  }
  if (failure) {
    session_->handle({{"type", "window_stop"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session_->close();
    return {{{"ok", false}, {"code", failure->first}, {"message", failure->second}},
            failure->first == "screen_recording" ? 3 : 2};
  }
  count();
  double span = std::max(since(spanStart), 0.001);
  double cpu = cpuSeconds();
  std::shared_ptr<streaming::PeerConnection> receiver;
  {
    std::lock_guard guard(lock_);
    receiver = peer_;
  }
  std::optional<streaming::Stats> inbound;
  if (receiver) inbound = await([&](auto done) { receiver->stats([done](streaming::Stats s) { done(s); }); });
  auto outbound = await([&](auto done) { session_->statistics(done); });
  std::set<uint32_t> open;
  std::map<std::string, uint32_t> tracks;
  int64_t offers;
  {
    std::lock_guard guard(lock_);
    open = open_;
    tracks = tracks_;
    offers = offers_;
  }
  json windows = json::array();
  bool allPassed = true;
  for (uint32_t id : open) {
    auto c = counted.contains(id) ? counted[id] : streaming::ReceivedVideo{};
    json entry = {{"window", id}, {"frames", c.frames}, {"width", c.width}, {"height", c.height}};
    int64_t before = snapshotById.contains(id) ? snapshotById[id] : 0;
    entry["fps"] = static_cast<double>(c.frames - before) / span;
    std::optional<std::string> mid;
    for (auto& [m, w] : tracks)
      if (w == id) mid = m;
    if (mid) {
      entry["mid"] = *mid;
      if (inbound)
        if (auto* in = byMid(inbound->inbounds, *mid)) {
          entry["decoder"] = in->decoderImplementation.value_or("");
          entry["decode_ms"] = in->totalDecodeTime.value_or(0) / std::max(in->framesDecoded.value_or(0), 1.0) * 1000;
          entry["dropped"] = in->framesDropped.value_or(0);
          entry["freezes"] = in->freezeCount.value_or(0);
          entry["codec"] = in->codecId ? in->mimeType.value_or("") : "";
        }
      if (outbound)
        if (auto* out = byMid(outbound->outbounds, *mid)) {
          entry["encoder"] = out->encoderImplementation.value_or("");
          entry["encode_ms"] = out->totalEncodeTime.value_or(0) / std::max(out->framesEncoded.value_or(0), 1.0) * 1000;
          entry["limited_by"] = out->qualityLimitationReason.value_or("");
          entry["megabits"] = out->bytesSent.value_or(0) * 8 / 1e6 / std::max(since(started), 0.001);
        }
    }
    if (c.frames <= 0) allPassed = false;
    windows.push_back(entry);
  }
  session_->handle({{"type", "window_stop"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (receiver) receiver->close();
  bool ok = allPassed && !open.empty() && (replaced || skipReplacement);
  size_t closedCount;
  {
    std::lock_guard guard(lock_);
    closedCount = closed_.size();
  }
  session_->close();
  json report = {{"ok", ok},
                 {"windows", windows},
                 {"count", open.size()},
                 {"closed", closedCount},
                 {"offers", offers},
                 {"cpu_cores", (cpu - cpuStart) / span},
                 {"seconds", options_.seconds},
                 {"source", portalEntry ? "portal" : options_.real ? "windows" : options_.still ? "still pattern" : "scrolling pattern"}};
  return {report, ok ? 0 : 1};
}

}  // namespace ombrel::windows
