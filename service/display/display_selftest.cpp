#include "service/display/display_selftest.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace ombrel::display {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void print(const json& report) {
  std::string text = report.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::shared_ptr<DisplayStreamSelfTest> DisplayStreamSelfTest::create(DisplaySession::Parts parts) {
  return std::shared_ptr<DisplayStreamSelfTest>(new DisplayStreamSelfTest(std::move(parts)));
}

void DisplayStreamSelfTest::recordFailure(std::string code, std::string message) {
  std::lock_guard guard(lock_);
  if (!failure_) failure_ = {std::move(code), std::move(message)};
}

void DisplayStreamSelfTest::sendToSession(json message) {
  std::shared_ptr<DisplaySession> session;
  {
    std::lock_guard guard(lock_);
    session = session_;
  }
  if (session) session->handle(std::move(message));
}

void DisplayStreamSelfTest::receive(const json& message) {
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  std::weak_ptr<DisplayStreamSelfTest> weak = weak_from_this();
  if (*type == "offer") {
    auto sdp = message.find("sdp");
    if (sdp == message.end() || !sdp->is_string()) return;
    streaming::PeerConnection::Events events;
    events.onCandidate = [weak](std::string candidate, int index, std::string mid) {
      if (auto self = weak.lock()) {
        self->sendToSession({{"type", "candidate"}, {"candidate", candidate}, {"index", index}, {"mid", mid}});
      }
    };
    events.onDataChannel = [weak](std::shared_ptr<streaming::DataChannel> channel) {
      if (auto self = weak.lock()) {
        std::lock_guard guard(self->lock_);
        self->channel_ = std::move(channel);
      }
    };
    std::string error;
    auto peer = streaming::Runtime::shared().makePeerConnection({}, std::move(events), error);
    if (!peer) return;
    {
      std::lock_guard guard(lock_);
      peer_ = peer;
    }
    peer->setRemoteDescription(streaming::SdpType::offer, sdp->get<std::string>(), [weak, peer](std::optional<std::string> e) {
      auto self = weak.lock();
      if (!self) return;
      if (e) return self->recordFailure("failed", "offer refused: " + *e);
      peer->createAnswer([weak, peer](std::optional<std::string> answer, std::string e) {
        auto self = weak.lock();
        if (!self) return;
        if (!answer) return self->recordFailure("failed", "no answer: " + (e.empty() ? std::string("unknown") : e));
        peer->setLocalDescription(streaming::SdpType::answer, *answer, [weak, answer](std::optional<std::string> e) {
          auto self = weak.lock();
          if (!self) return;
          if (e) return self->recordFailure("failed", "answer refused: " + *e);
          self->sendToSession({{"type", "answer"}, {"sdp", *answer}});
        });
      });
    });
  } else if (*type == "candidate") {
    auto candidate = message.find("candidate");
    if (candidate == message.end() || !candidate->is_string()) return;
    int index = 0;
    if (auto it = message.find("index"); it != message.end() && it->is_number_integer()) index = it->get<int>();
    std::optional<std::string> mid;
    if (auto it = message.find("mid"); it != message.end() && it->is_string()) mid = it->get<std::string>();
    std::shared_ptr<streaming::PeerConnection> peer;
    {
      std::lock_guard guard(lock_);
      peer = peer_;
    }
    if (peer) peer->addIceCandidate(candidate->get<std::string>(), index, mid, nullptr);
  } else if (*type == "error") {
    auto code = message.find("code");
    auto text = message.find("message");
    recordFailure(code != message.end() && code->is_string() ? code->get<std::string>() : "failed",
                  text != message.end() && text->is_string() ? text->get<std::string>() : "");
  }
}

int32_t DisplayStreamSelfTest::run(double seconds, const json& options) {
  std::weak_ptr<DisplayStreamSelfTest> weak = weak_from_this();
  auto session = DisplaySession::create("selftest", parts_, [weak](std::shared_ptr<DisplaySession>) {
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->lock_);
      self->ended_ = true;
    }
  });
  {
    std::lock_guard guard(lock_);
    session_ = session;
  }
  auto token = session->attach([weak](const json& message) {
    if (auto self = weak.lock()) self->receive(message);
  });
  json start = options.is_object() ? options : json::object();
  start["type"] = "start";
  session->handle(start);

  auto begin = Clock::now();
  auto deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
  bool detached = false;
  int64_t framesAtDetach = 0;
  auto frames = [&] {
    std::lock_guard guard(lock_);
    return peer_ ? peer_->receivedVideo() : streaming::ReceivedVideo{};
  };
  while (Clock::now() < deadline) {
    if (!detached && Clock::now() - begin > std::chrono::duration<double>(0.4 * seconds)) {
      auto received = frames();
      std::lock_guard guard(lock_);
      if (received.frames >= 1 && channel_ && channel_->state() == streaming::ChannelState::open) {
        framesAtDetach = received.frames;
        detached = true;
        session->detach(token);
      }
    }
    {
      std::lock_guard guard(lock_);
      if (failure_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::optional<std::pair<std::string, std::string>> failure;
  {
    std::lock_guard guard(lock_);
    failure = failure_;
  }
  if (failure) {
    report_ = {{"ok", false}, {"code", failure->first}, {"message", failure->second}};
    print(report_);
    session->closeNow();
    return failure->first == "screen_recording" ? kNoPermission : kFailure;
  }

  auto received = frames();
  std::shared_ptr<streaming::PeerConnection> peer;
  std::shared_ptr<streaming::DataChannel> channel;
  {
    std::lock_guard guard(lock_);
    peer = peer_;
    channel = channel_;
  }
  report_ = {{"frames", received.frames},
             {"width", received.width},
             {"height", received.height},
             {"channel", channel && channel->state() == streaming::ChannelState::open},
             {"frames_detached", detached ? received.frames - framesAtDetach : 0}};
  if (peer) {
    std::promise<streaming::Stats> stats;
    peer->stats([&stats](streaming::Stats s) { stats.set_value(std::move(s)); });
    auto s = stats.get_future().get();
    if (s.inbound) {
      report_["codec"] = s.inbound->codecId ? s.inbound->mimeType.value_or("") : "";
      report_["decoder"] = s.inbound->decoderImplementation.value_or("");
      report_["decoded"] = static_cast<int64_t>(s.inbound->framesDecoded.value_or(0));
      report_["keyframes"] = static_cast<int64_t>(s.inbound->keyFramesDecoded.value_or(0));
    }
  }
  if (detached && channel) {
    channel->sendText(R"({"type":"stop"})");
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      {
        std::lock_guard guard(lock_);
        if (ended_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  {
    std::lock_guard guard(lock_);
    report_["ended"] = ended_;
  }
  session->closeNow();
  if (peer) peer->close();
  bool ok = report_["frames"].get<int64_t>() > 0 && report_["frames_detached"].get<int64_t>() > 0 &&
            report_["ended"].get<bool>();
  report_["ok"] = ok;
  print(report_);
  {
    std::lock_guard guard(lock_);
    session_.reset();
    channel_.reset();
    peer_.reset();
  }
  return ok ? kOk : kNotOk;
}

}  // namespace ombrel::display
