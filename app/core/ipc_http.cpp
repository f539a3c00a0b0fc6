#include "app/core/ipc_http.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>

#include "common/thread_name.hpp"
#include "platform/peer_credentials.hpp"

namespace ombrel_desktop::ipc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the IPC token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The value of `name` in the query of `target`, if present.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool sameToken(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

HttpBackEnd::HttpBackEnd(Dispatcher& dispatcher, uint16_t port)
    : dispatcher_(dispatcher),
      acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)),
      token_(randomToken()) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    ombrel::setThreadName("ipc http");
    acceptLoop();
  });
}

HttpBackEnd::~HttpBackEnd() {
  // Closing alone does not wake a blocking accept; shutting the socket down does.
  stopping_ = true;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string HttpBackEnd::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_;
}

void HttpBackEnd::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    if (stopping_) return;
    if (ec) continue;
    // A connection of another user of this machine is closed unanswered.
    auto uid = ombrel::platform::loopbackPeerUid(socket.local_endpoint(ec), socket.remote_endpoint(ec));
    if (!uid || *uid != ::getuid()) continue;
    try {
      std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    } catch (const std::system_error&) {
    }
  }
}

void HttpBackEnd::serve(tcp::socket socket) {
  ombrel::setThreadName("ipc http call");
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& request = parser.get();
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    std::string target(request.target());
    std::string token = request[ "x-ombrel-token"].empty() ? queryValue(target, "token").value_or("")
                                                          : std::string(request["x-ombrel-token"]);
    if (!sameToken(token, token_)) {
      response.result(http::status::forbidden);
      response.body() = Json("This request lacks the app's token.").dump();
    } else if (request.method() == http::verb::post && target.rfind("/ipc/", 0) == 0) {
      std::string command = target.substr(5, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 5);
      Call call;
      call.command = command;
      std::string window(request["x-ombrel-window"]);
      call.window = window.empty() ? "main" : window;
      bool raw = request[http::field::content_type] == "application/octet-stream";
      bool badJson = false;
      if (raw) {
        call.raw = request.body();
        for (const auto& field : request) call.headers[std::string(field.name_string())] = std::string(field.value());
      } else {
        try {
          call.arguments = request.body().empty() ? Json::object() : Json::parse(request.body());
        } catch (const Json::exception& e) {
          badJson = true;
          response.result(http::status::bad_request);
          response.body() = Json(std::string("The arguments are not JSON: ") + e.what()).dump();
        }
      }
      if (!badJson) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        dispatcher_.dispatch(std::move(call), [&promise](Answer a) { promise.set_value(std::move(a)); });
        Answer answer = future.get();
        response.result(answer.ok ? http::status::ok : http::status::bad_request);
        if (answer.bytes) {
          response.set(http::field::content_type, "application/octet-stream");
          response.body() = std::move(*answer.bytes);
        } else {
          response.body() = answer.value.dump();
        }
      }
    } else {
      response.result(http::status::not_found);
      response.body() = Json("Nothing is served at this address.").dump();
    }
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace ombrel_desktop::ipc
