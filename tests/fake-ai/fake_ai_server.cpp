/*
 * Runs a small HTTP server on its own threads and answers model API calls with canned or
 * test-supplied replies. The constructor binds a loopback port and starts one thread that accepts
 * connections; each connection then gets a thread that reads requests in a loop, records them,
 * picks an answer and writes it back. Setters called from the test and the connection threads meet
 * in one shared state, whose mutex is held only for copying values in or out. Shared ownership of
 * that state lets a connection thread finish even after the server object is gone.
 */
#include "tests/fake-ai/fake_ai_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace ombrel::tests {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// `lock` guards requests, replyText, handler and delay, which the test and connection threads both
// touch. `context` must stay declared before `acceptor`, which is constructed from it and has to
// be destroyed first.
struct FakeAiServer::State {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::thread thread;
  mutable std::mutex lock;
  std::vector<Request> requests;
  std::string replyText = "[{\"text\": \"ls\"}, {\"key\": \"enter\"}]";
  std::function<Response(const Request&)> handler;
  std::chrono::milliseconds delay{0};

  // Chooses by path alone, not by HTTP method. A key header only has to be present; its value
  // isn't compared with anything.
  Response defaultAnswer(const Request& request) {
    std::string text;
    {
      std::lock_guard guard(lock);
      text = replyText;
    }
    auto has = [&](const char* name) { return request.headers.count(name) > 0; };
    if (request.target == "/v1/messages") {
      if (!has("x-api-key")) return {401, json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "x-api-key header is required"}}}}.dump()};
      return {200, anthropicAnswer(text)};
    }
    if (request.target == "/v1/responses") {
      if (!has("authorization")) return {401, errorBody("You didn't provide an API key.")};
      return {200, openaiAnswer(text)};
    }
    // rfind with position 0 is a starts-with test, so "/v1beta/models/m:generateContent" matches
    // for whatever model name stands in between.
    if (request.target.rfind("/v1beta/models/", 0) == 0 &&
        request.target.size() > 16 && request.target.find(":generateContent") != std::string::npos) {
      if (!has("x-goog-api-key")) return {401, json{{"error", {{"code", 401}, {"message", "API key not valid."}, {"status", "UNAUTHENTICATED"}}}}.dump()};
      return {200, geminiAnswer(text)};
    }
    return {404, errorBody("Not found")};
  }

  void serve(asio::ip::tcp::socket socket) {
    // Kept across rounds, because a read may already have taken in bytes of the next request on
    // the connection.
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (true) {
      http::request<http::string_body> raw;
      http::read(socket, buffer, raw, ec);
      // A client closing the connection also ends up here; the socket is owned by this call and
      // closes on return.
      if (ec) return;
      Request request;
      request.method = std::string(raw.method_string());
      request.target = std::string(raw.target());
      for (const auto& field : raw) {
        std::string name(field.name_string());
        // Lower-casing lets lookups ignore how the client spelled a header. The unsigned char cast
        // is needed because tolower is undefined for negative values. Of repeated headers, the
        // last value stays.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = std::string(field.value());
      }
      request.body = raw.body();
      std::function<Response(const Request&)> custom;
      std::chrono::milliseconds wait;
      {
        std::lock_guard guard(lock);
        // Recorded before the answer is made or delayed, so a test can see a request whose reply
        // is still held back.
        requests.push_back(request);
        custom = handler;
        wait = delay;
      }
      // Runs on the copy taken above with the mutex released, so a handler may itself call
      // requests() or a setter without deadlocking. A custom handler also bypasses the key checks.
      Response answer = custom ? custom(request) : defaultAnswer(request);
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
      http::response<http::string_body> response{static_cast<http::status>(answer.status), raw.version()};
      response.set(http::field::content_type, answer.contentType);
      response.keep_alive(raw.keep_alive());
      response.body() = answer.body;
      // Has to follow the body assignment, since it derives Content-Length from the body.
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !raw.keep_alive()) return;
    }
  }

  // The pending handler owns `self`, keeping the state alive while it waits. Each accepted
  // connection arms the next accept; an error, such as the closed acceptor, ends the chain.
  void acceptNext(std::shared_ptr<State> self) {
    acceptor.async_accept([self](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // One thread per connection keeps a slow answer from holding up others.
      std::thread([self, socket = std::move(socket)]() mutable { self->serve(std::move(socket)); }).detach();
      self->acceptNext(self);
    });
  }
};

FakeAiServer::FakeAiServer() : state_(std::make_shared<State>()) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Port 0 lets the system choose, so the real number is known only after bind.
  port_ = state_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the context has no work.
  state_->acceptNext(state_);
  state_->thread = std::thread([state = state_] { state->context.run(); });
}

FakeAiServer::~FakeAiServer() {
  // Closing the acceptor completes the pending accept, which lets go of the
  // state it holds; the context then runs out of work and its thread ends.
  asio::post(state_->context, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeAiServer::setReplyText(const std::string& text) {
  std::lock_guard guard(state_->lock);
  state_->replyText = text;
}

// An empty function brings the default answers back. A request already being answered keeps the
// handler it copied.
void FakeAiServer::respond(std::function<Response(const Request&)> handler) {
  std::lock_guard guard(state_->lock);
  state_->handler = std::move(handler);
}

void FakeAiServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard guard(state_->lock);
  state_->delay = delay;
}

// Returns a copy, so the caller can go through it while further requests are being recorded.
std::vector<FakeAiServer::Request> FakeAiServer::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

std::string FakeAiServer::anthropicAnswer(const std::string& text) {
  return json{{"id", "msg_01"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-sonnet-5-5"},
              {"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 1200}, {"output_tokens", 14}}}}
      .dump();
}

std::string FakeAiServer::openaiAnswer(const std::string& text) {
  return json{{"id", "resp_01"},
              {"object", "response"},
              {"status", "completed"},
              {"output", json::array({json{{"type", "reasoning"}, {"id", "rs_01"}, {"summary", json::array()}},
                                      json{{"type", "message"},
                                           {"id", "msg_01"},
                                           {"role", "assistant"},
                                           {"content", json::array({json{{"type", "output_text"},
                                                                         {"text", text},
                                                                         {"annotations", json::array()}}})}}})}}
      .dump();
}

std::string FakeAiServer::geminiAnswer(const std::string& text) {
  return json{{"candidates",
               json::array({json{{"content", {{"role", "model"}, {"parts", json::array({json{{"text", text}}})}}},
                                 {"finishReason", "STOP"},
                                 {"index", 0}}})},
              {"usageMetadata", {{"promptTokenCount", 1200}, {"candidatesTokenCount", 14}}}}
      .dump();
}

std::string FakeAiServer::errorBody(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

}  // namespace ombrel::tests
