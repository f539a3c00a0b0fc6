#include "scribe_socket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ombrel::speech {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::use_awaitable;

std::string SessionUrl::text() const {
  return std::string(secure ? "wss://" : "ws://") + host + ":" + port + target;
}

namespace {

asio::ssl::context& tlsContext() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    c.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
    return c;
  }();
  return context;
}

template <class Next>
class BeastScribeSocket final : public ScribeSocket {
 public:
  template <class... Args>
  explicit BeastScribeSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  asio::awaitable<void> open(const SessionUrl& url, const std::string& key) override {
    auto& tcp = beast::get_lowest_layer(ws_);
    asio::ip::tcp::resolver resolver(ws_.get_executor());
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
    if (aborted_) throw boost::system::system_error(asio::error::operation_aborted);
    tcp.expires_after(std::chrono::seconds(5));
    co_await tcp.async_connect(endpoints, use_awaitable);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      SSL* ssl = ws_.next_layer().native_handle();
      boost::system::error_code ignored;
      auto address = asio::ip::make_address(url.host, ignored);
      if (ignored) {
        SSL_set_tlsext_host_name(ssl, url.host.c_str());
        SSL_set1_host(ssl, url.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
      }
      co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
    }
    tcp.expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [key](websocket::request_type& request) { request.set("xi-api-key", key); }));
    response_.result(http::status::unknown);
    // Named rather than a temporary of the co_await expression (GCC 12
    // destroys a conditional's temporary twice inside a coroutine).
    std::string hostHeader = url.host;
    if (url.port != (url.secure ? "443" : "80")) hostHeader += ":" + url.port;
    co_await ws_.async_handshake(response_, hostHeader, url.target, use_awaitable);
  }

  asio::awaitable<std::string> read() override {
    beast::flat_buffer buffer;
    co_await ws_.async_read(buffer, use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> write(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), use_awaitable);
  }

  asio::awaitable<void> close(uint16_t code) override {
    co_await ws_.async_close(websocket::close_reason(code), use_awaitable);
  }

  void abort() override {
    aborted_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::optional<int> refusedStatus() const override {
    int status = response_.result_int();
    if (status == 0 || status == 101) return std::nullopt;
    return status;
  }

  std::optional<std::pair<uint16_t, std::string>> peerClose() const override {
    const auto& reason = ws_.reason();
    if (reason.code == websocket::close_code::none) return std::nullopt;
    return std::pair<uint16_t, std::string>(reason.code, std::string(reason.reason.data(), reason.reason.size()));
  }

 private:
  websocket::stream<Next> ws_;
  websocket::response_type response_{http::status::unknown, 11};
  bool aborted_ = false;
};

}  // namespace

std::unique_ptr<ScribeSocket> ScribeSocket::make(platform::SerialQueue queue, bool secure) {
  if (secure) return std::make_unique<BeastScribeSocket<beast::ssl_stream<beast::tcp_stream>>>(queue, tlsContext());
  return std::make_unique<BeastScribeSocket<beast::tcp_stream>>(queue);
}

}  // namespace ombrel::speech
