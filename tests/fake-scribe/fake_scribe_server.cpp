#include "fake_scribe_server.hpp"

#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <thread>

namespace ombrel::tests {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

std::string refusedBody() { return R"({"detail":"refused"})"; }

std::vector<uint8_t> unbase64(const std::string& text) {
  std::vector<uint8_t> out(3 * (text.size() / 4) + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace

struct FakeScribeServer::State : std::enable_shared_from_this<FakeScribeServer::State> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex lock;
  Script script;
  std::vector<Session> sessions;

  static std::vector<nlohmann::json> defaultAnswer(const Script& plan, const Chunk& chunk, size_t count) {
    nlohmann::json answer = nlohmann::json::object();
    if (chunk.message.is_object() && chunk.message.value("commit", false)) {
      answer["message_type"] = "committed_transcript";
      answer["text"] = plan.committedText;
      return {answer};
    }
    answer["message_type"] = "partial_transcript";
    answer["text"] = "heard " + std::to_string(count + 1) + " chunks";
    return {answer, answer};
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto socket = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  template <class F>
  void update(size_t index, F change) {
    std::lock_guard guard(lock);
    change(sessions[index]);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Script plan;
    {
      std::lock_guard guard(lock);
      plan = script;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    size_t index = SIZE_MAX;
    try {
      co_await http::async_read(ws.next_layer(), buffer, request, use_awaitable);
      {
        std::lock_guard guard(lock);
        index = sessions.size();
        sessions.push_back({std::string(request.target()), std::string(request["xi-api-key"]), {}, std::nullopt, false});
      }
      if (plan.refuseStatus) {
        http::response<http::string_body> refusal{static_cast<http::status>(plan.refuseStatus), 11};
        refusal.body() = refusedBody();
        refusal.prepare_payload();
        co_await http::async_write(ws.next_layer(), refusal, use_awaitable);
        ws.next_layer().socket().shutdown(tcp::socket::shutdown_both);
        update(index, [](Session& s) { s.ended = true; });
        co_return;
      }
      co_await ws.async_accept(request, use_awaitable);
      ws.text(true);
      if (plan.sessionDelay.count() > 0) {
        asio::steady_timer delay(io, plan.sessionDelay);
        co_await delay.async_wait(use_awaitable);
      }
      auto sendJson = [&ws](const nlohmann::json& message) -> asio::awaitable<void> {
        co_await ws.async_write(asio::buffer(message.dump()), use_awaitable);
      };
      nlohmann::json started = nlohmann::json::object();
      started["message_type"] = "session_started";
      started["session_id"] = "fake-" + std::to_string(index);
      co_await sendJson(started);
      for (const auto& message : plan.afterStart) co_await sendJson(message);
      size_t count = 0;
      size_t audioBytes = 0;
      auto dropNow = [&]() -> asio::awaitable<bool> {
        if (plan.drop == Drop::none) co_return false;
        if (plan.dropPastAudioBytes ? audioBytes <= plan.dropPastAudioBytes : count != plan.dropAfter) co_return false;
        if (plan.drop == Drop::closeFrame) {
          co_await ws.async_close(websocket::close_reason(websocket::close_code::internal_error, "going down"),
                                  use_awaitable);
        } else {
          beast::get_lowest_layer(ws).socket().close();
        }
        co_return true;
      };
      if (co_await dropNow()) {
        update(index, [](Session& s) { s.ended = true; });
        co_return;
      }
      while (true) {
        beast::flat_buffer incoming;
        co_await ws.async_read(incoming, use_awaitable);
        auto message = nlohmann::json::parse(beast::buffers_to_string(incoming.data()), nullptr, false);
        Chunk chunk{message, {}};
        if (message.is_object() && message.value("message_type", "") == "input_audio_chunk")
          chunk.audio = unbase64(message.value("audio_base_64", ""));
        audioBytes += chunk.audio.size();
        update(index, [&](Session& s) { s.chunks.push_back(chunk); });
        std::vector<nlohmann::json> answers = plan.answer ? plan.answer(chunk, count) : defaultAnswer(plan, chunk, count);
        ++count;
        for (const auto& answer : answers) co_await sendJson(answer);
        if (co_await dropNow()) {
          update(index, [](Session& s) { s.ended = true; });
          co_return;
        }
      }
    } catch (const boost::system::system_error&) {
    }
    std::lock_guard guard(lock);
    if (index < sessions.size()) {
      auto& s = sessions[index];
      if (ws.reason().code != websocket::close_code::none) s.clientCloseCode = static_cast<uint16_t>(ws.reason().code);
      s.ended = true;
    }
  }
};

FakeScribeServer::FakeScribeServer() : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

FakeScribeServer::~FakeScribeServer() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeScribeServer::base() const {
  return "ws://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

void FakeScribeServer::setScript(Script script) {
  std::lock_guard guard(state_->lock);
  state_->script = std::move(script);
}

std::vector<FakeScribeServer::Session> FakeScribeServer::sessions() const {
  std::lock_guard guard(state_->lock);
  return state_->sessions;
}

}  // namespace ombrel::tests
