#include "tests/fake-relay/fake_relay.hpp"
#include "tests/support/test_certificates.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace ombrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct FakeRelay::Shared {
  mutable std::mutex lock;
  std::condition_variable changed;
  bool refuse = false;
  std::vector<Upgrade> upgrades;
  std::deque<std::pair<std::string, std::shared_ptr<MacEnd::Impl>>> arrivals;
};

struct MacEnd::Impl : std::enable_shared_from_this<MacEnd::Impl> {
  Impl(beast::ssl_stream<beast::tcp_stream> stream, asio::io_context& context)
      : ws(std::move(stream)), context(context), tapAcceptor(context) {}
  Stream ws;
  asio::io_context& context;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<RelayMessage> inbox;
  std::vector<size_t> binarySizes;
  size_t pings = 0;
  bool ended = false;
  int code = 0;
  std::deque<RelayMessage> outbox;
  bool writing = false;
  beast::flat_buffer readBuffer;
  tcp::acceptor tapAcceptor;
  std::shared_ptr<tcp::socket> tapSocket;
  bool sendReadyOnTap = false;
  std::vector<uint8_t> tapBuffer = std::vector<uint8_t>(16384);

  void readNext() {
    readBuffer.clear();
    ws.async_read(readBuffer, [self = shared_from_this()](const beast::error_code& error, size_t) {
      std::unique_lock guard(self->lock);
      if (error) {
        self->ended = true;
        self->code = self->ws.reason().code;
        if (self->tapSocket) {
          beast::error_code ignored;
          self->tapSocket->shutdown(tcp::socket::shutdown_both, ignored);
          self->tapSocket->close(ignored);
        }
        self->changed.notify_all();
        return;
      }
      RelayMessage message{self->ws.got_text(), beast::buffers_to_string(self->readBuffer.data())};
      if (!message.text) self->binarySizes.push_back(message.data.size());
      if (self->tapSocket && !message.text) {
        auto data = std::make_shared<std::string>(std::move(message.data));
        auto socket = self->tapSocket;
        guard.unlock();
        asio::async_write(*socket, asio::buffer(*data), [self, data](const beast::error_code&, size_t) {
          self->readNext();
        });
        return;
      }
      self->inbox.push_back(std::move(message));
      self->changed.notify_all();
      guard.unlock();
      self->readNext();
    });
  }

  void enqueue(RelayMessage message) {
    outbox.push_back(std::move(message));
    writeNext();
  }
  void writeNext() {
    if (writing || outbox.empty() || ended) return;
    writing = true;
    ws.text(outbox.front().text);
    ws.async_write(asio::buffer(outbox.front().data), [self = shared_from_this()](const beast::error_code& error, size_t) {
      self->writing = false;
      self->outbox.pop_front();
      if (!error) self->writeNext();
    });
  }

  void pumpTap() {
    tapSocket->async_read_some(asio::buffer(tapBuffer), [self = shared_from_this()](const beast::error_code& error,
                                                                                      size_t count) {
      if (count > 0) self->enqueue(RelayMessage{false, std::string(self->tapBuffer.begin(), self->tapBuffer.begin() + count)});
      if (error) {
        // The headset's end went away: end the bridge with a text message.
        self->enqueue(RelayMessage{true, R"({"type":"peer-left"})"});
        return;
      }
      self->pumpTap();
    });
  }
};

void MacEnd::sendText(const std::string& text) {
  asio::post(impl_->context, [impl = impl_, text] { impl->enqueue(RelayMessage{true, text}); });
}

void MacEnd::sendBinary(const std::string& bytes) {
  asio::post(impl_->context, [impl = impl_, bytes] { impl->enqueue(RelayMessage{false, bytes}); });
}

std::optional<RelayMessage> MacEnd::read(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  impl_->changed.wait_for(guard, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (impl_->inbox.empty()) return std::nullopt;
  auto message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

std::optional<int> MacEnd::closeCode(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  if (!impl_->changed.wait_for(guard, timeout, [&] { return impl_->ended; })) return std::nullopt;
  return impl_->code;
}

size_t MacEnd::pings() const {
  std::lock_guard guard(impl_->lock);
  return impl_->pings;
}

std::vector<size_t> MacEnd::binarySizes() const {
  std::lock_guard guard(impl_->lock);
  return impl_->binarySizes;
}

uint16_t MacEnd::tap(bool ready) {
  std::promise<uint16_t> bound;
  auto future = bound.get_future();
  asio::post(impl_->context, [impl = impl_, ready, &bound] {
    impl->tapAcceptor.open(tcp::v4());
    impl->tapAcceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    impl->tapAcceptor.listen();
    bound.set_value(impl->tapAcceptor.local_endpoint().port());
    impl->tapAcceptor.async_accept([impl, ready](const beast::error_code& error, tcp::socket socket) {
      if (error) return;
      {
        std::lock_guard guard(impl->lock);
        impl->tapSocket = std::make_shared<tcp::socket>(std::move(socket));
      }
      if (ready) impl->enqueue(RelayMessage{true, R"({"type":"ready"})"});
      impl->pumpTap();
    });
  });
  return future.get();
}

FakeRelay::FakeRelay(const fs::path& directory)
    : tls_(asio::ssl::context::tls_server), acceptor_(context_), shared_(std::make_shared<Shared>()) {
  fs::path dir = directory / "fake-relay";
  fs::create_directories(dir);
  auto certificates = makeTestCertificates(dir, "Fake Relay Test CA");
  caFile_ = certificates.ca;
  tls_.use_certificate_chain_file(certificates.certificate.string());
  tls_.use_private_key_file(certificates.key.string(), asio::ssl::context::pem);

  acceptor_.open(tcp::v4());
  acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptNext();
  thread_ = std::thread([this] { context_.run(); });
}

FakeRelay::~FakeRelay() {
  context_.stop();
  thread_.join();
}

void FakeRelay::refuse(bool on) {
  std::lock_guard guard(shared_->lock);
  shared_->refuse = on;
}

std::vector<FakeRelay::Upgrade> FakeRelay::upgrades() const {
  std::lock_guard guard(shared_->lock);
  return shared_->upgrades;
}

std::optional<MacEnd> FakeRelay::waitMac(const std::string& path, std::chrono::milliseconds timeout) {
  std::unique_lock guard(shared_->lock);
  std::shared_ptr<MacEnd::Impl> found;
  shared_->changed.wait_for(guard, timeout, [&] {
    for (auto it = shared_->arrivals.begin(); it != shared_->arrivals.end(); ++it)
      if (it->first == path) {
        found = it->second;
        shared_->arrivals.erase(it);
        return true;
      }
    return false;
  });
  if (!found) return std::nullopt;
  return MacEnd(found);
}

void FakeRelay::acceptNext() {
  acceptor_.async_accept([this](const beast::error_code& error, tcp::socket socket) {
    if (error) return;
    acceptNext();
    auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), tls_);
    stream->async_handshake(asio::ssl::stream_base::server, [this, stream](const beast::error_code& error) {
      if (error) return;
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto request = std::make_shared<http::request<http::string_body>>();
      http::async_read(*stream, *buffer, *request, [this, stream, buffer, request](const beast::error_code& error, size_t) {
        if (error) return;
        Upgrade upgrade;
        std::string target(request->target());
        upgrade.path = target.starts_with("/connect/v1/") ? target.substr(12) : target;
        for (const auto& field : *request)
          upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        upgrade.at = std::chrono::steady_clock::now();
        bool refuse;
        {
          std::lock_guard guard(shared_->lock);
          refuse = shared_->refuse || !websocket::is_upgrade(*request);
          upgrade.refused = refuse;
          shared_->upgrades.push_back(upgrade);
          shared_->changed.notify_all();
        }
        if (refuse) {
          auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
          response->body() = "refused";
          response->prepare_payload();
          http::async_write(*stream, *response, [stream, response](const beast::error_code&, size_t) {
            beast::get_lowest_layer(*stream).close();
          });
          return;
        }
        auto impl = std::make_shared<MacEnd::Impl>(std::move(*stream), context_);
        impl->ws.read_message_max(65536);
        impl->ws.control_callback([weak = std::weak_ptr<MacEnd::Impl>(impl)](websocket::frame_type kind, beast::string_view) {
          auto impl = weak.lock();
          if (!impl || kind != websocket::frame_type::ping) return;
          std::lock_guard guard(impl->lock);
          ++impl->pings;
        });
        impl->ws.async_accept(*request, [this, impl, path = upgrade.path](const beast::error_code& error) {
          if (error) return;
          impl->readNext();
          std::lock_guard guard(shared_->lock);
          shared_->arrivals.emplace_back(path, impl);
          shared_->changed.notify_all();
        });
      });
    });
  });
}

}  // namespace ombrel::testing
