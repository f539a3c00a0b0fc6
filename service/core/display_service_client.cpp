#include "display_service_client.hpp"

#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "service/display/display_service_token.hpp"
#include "service/links/link_identity.hpp"

namespace ombrel::service {

namespace {

constexpr const char* kRestarted = "The computer's display service restarted.";
constexpr const char* kNotRunning =
    "The computer's display service isn't running. Restart Ombrel Desktop on your computer, then open the computer's "
    "desktop again.";

std::string errorText(const boost::system::error_code& ec) { return ec ? ec.message() : "closed"; }

}  // namespace

DisplayServiceClient::DisplayServiceClient(std::string name, uint16_t port, Video video, OnEvent onEvent,
                                           DisplayClientTimings timings)
    : name_(std::move(name)), port_(port), video_(std::move(video)), onEvent_(std::move(onEvent)), timings_(timings),
      queue_(platform::makeNetworkQueue("ombrel.display.client")) {}

void DisplayServiceClient::handle(Bytes body, std::optional<std::string> type) {
  auto self = shared_from_this();
  asio::post(queue_, [self, body = std::move(body), type = std::move(type)]() mutable {
    if (self->closed_) return;
    if (type == "start" || type == "resume") self->streaming_ = true;
    if (type == "stop") self->streaming_ = false;
    if (self->ready_ && self->connection_) {
      self->send(Kind::displayRequest, body);
      return;
    }
    if (self->pending_.size() >= kPendingLimit) return;
    self->pending_.push_back(std::move(body));
    if (!self->connection_) self->connect();
  });
}

void DisplayServiceClient::close() {
  auto self = shared_from_this();
  asio::post(queue_, [self] {
    self->closed_ = true;
    self->pending_.clear();
    if (self->connection_) self->connection_->cancel();
    self->connection_.reset();
    self->ready_ = false;
  });
}

void DisplayServiceClient::send(Kind kind, const Bytes& body) {
  connection_->send(encodeFrame(kind, 0, ++sequence_, body));
}

void DisplayServiceClient::connect() {
  if (!since_) since_ = std::chrono::steady_clock::now();
  if (port_ == 0) return;
  auto connection = platform::TcpConnection::connect("127.0.0.1", port_, queue_);
  connection_ = connection;
  std::weak_ptr<DisplayServiceClient> weak = weak_from_this();
  std::weak_ptr<platform::TcpConnection> weakConnection = connection;
  connection->setStateHandler([weak, weakConnection](platform::TcpConnection::State state, const boost::system::error_code& ec) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection) self->changed(connection, state, ec);
  });
  connection->start();
}

void DisplayServiceClient::changed(const Connection& connection, platform::TcpConnection::State state,
                                   const boost::system::error_code& ec) {
  if (connection != connection_) return;
  using State = platform::TcpConnection::State;
  if (state == State::failed) {
    if (ready_) {
      lost(connection, errorText(ec));
    } else {
      retry(connection, errorText(ec));
    }
    return;
  }
  if (state != State::ready) return;
  ready_ = true;
  since_.reset();
  nlohmann::json hello = {{"client", "ombrel-desktop-service"}, {"name", name_}};
  if (auto token = display::DisplayServiceToken::read(port_)) hello["token"] = links::base64(*token);
  send(Kind::hello, jsonBody(hello));
  for (auto& body : pending_) send(Kind::displayRequest, body);
  pending_.clear();
  receive(connection);
}

void DisplayServiceClient::receive(const Connection& connection) {
  std::weak_ptr<DisplayServiceClient> weak = weak_from_this();
  connection->receive(1, 65536, [weak, connection](std::vector<uint8_t> data, bool complete, const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || connection != self->connection_) return;
    if (!data.empty()) {
      self->reader_.append(data);
      while (true) {
        std::optional<Frame> frame;
        try {
          frame = self->reader_.next();
        } catch (const WireError& error) {
          self->lost(connection, error.description());
          return;
        }
        if (!frame) break;
        if (frame->kind == rawValue(Kind::displayEvent)) {
          self->forward(std::move(frame->body));
        } else if (frame->kind == rawValue(Kind::displayVideo)) {
          uint32_t stream = frame->id;
          bool keyframe = !frame->body.empty() && frame->body[0] == 1;
          if (self->awaitingKeyframe_.contains(stream)) {
            if (!keyframe) continue;
            self->awaitingKeyframe_.erase(stream);
          }
          if (!self->video_(stream, std::move(frame->body))) {
            self->awaitingKeyframe_.insert(stream);
            self->send(Kind::displayRequest, jsonBody({{"type", "usb_keyframe"}}));
          }
        }
        if (connection != self->connection_) return;
      }
    }
    if (complete || ec) {
      self->lost(connection, errorText(ec));
      return;
    }
    self->receive(connection);
  });
}

void DisplayServiceClient::forward(Bytes body) {
  if (auto message = parseJsonObject(body)) {
    auto type = message->find("type");
    if (type != message->end() && type->is_string()) {
      if (*type == "stopped") streaming_ = false;
      if (*type == "error") {
        auto code = message->find("code");
        if (code == message->end() || !code->is_string() || *code != "accessibility") streaming_ = false;
      }
    }
  }
  onEvent_(std::move(body));
}

void DisplayServiceClient::event(const nlohmann::json& message) { onEvent_(jsonBody(message)); }

void DisplayServiceClient::lost(const Connection& connection, const std::string& reason) {
  if (connection != connection_) return;
  connection->cancel();
  connection_.reset();
  ready_ = false;
  reader_ = FrameReader();
  log(name_ + ": lost the display service (" + reason + ")");
  if (streaming_) {
    streaming_ = false;
    event({{"type", "error"}, {"code", "display_service"}, {"message", kRestarted}});
  }
}

void DisplayServiceClient::retry(const Connection& connection, const std::string& error) {
  connection->cancel();
  connection_.reset();
  if (closed_ || pending_.empty()) {
    since_.reset();
    return;
  }
  if (since_ && std::chrono::duration<double>(std::chrono::steady_clock::now() - *since_).count() > timings_.giveUpAfter) {
    since_.reset();
    pending_.clear();
    log(name_ + ": the display service is not running on port " + std::to_string(port_) + " (" + error + ")");
    if (streaming_) {
      streaming_ = false;
      event({{"type", "error"}, {"code", "display_service"}, {"message", kNotRunning}});
    }
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(queue_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(timings_.retryEvery)));
  std::weak_ptr<DisplayServiceClient> weak = weak_from_this();
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    if (!self->connection_ && !self->closed_ && !self->pending_.empty()) self->connect();
  });
}

}  // namespace ombrel::service
