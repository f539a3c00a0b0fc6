// What a local program sends to the display-streaming instance's display
// port: the instance runs in this process on a loopback port and each input
// arrives on a new connection, which the target then closes for sending and
// reads until the instance closes it. When the first byte is odd, the bytes
// after it follow a hello that presents the instance's token, as the main
// instance's display client sends it, so display requests are read too.
// No X display is set: what a request would start fails as it does there.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "service/core/display_instance.hpp"
#include "service/core/frame.hpp"
#include "service/display/display_service_token.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

struct Instance {
  uint16_t port = 0;
  ombrel::service::Bytes hello;
  std::shared_ptr<ombrel::service::DisplayService> service;
  Instance() {
    // The instance's threads may still be at work when the target's process
    // ends: OpenSSL must not be torn down under them at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        ::setenv("XDG_RUNTIME_DIR", ombrel::testing::fuzzScratchFolder().c_str(), 1);
    ::unsetenv("DISPLAY");
    {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    service = std::make_shared<ombrel::service::DisplayService>(port);
    service->start();
    auto token = ombrel::display::DisplayServiceToken::read(port).value();
    std::string text(4 * ((token.size() + 2) / 3) + 1, '\0');
    text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), token.data(), int(token.size())));
    hello = ombrel::service::encodeFrame(
        ombrel::service::Kind::hello, 0, 1,
        ombrel::service::jsonBody({{"client", "ombrel-desktop-service"}, {"protocol", 1}, {"token", text}}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Instance instance;
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] & 1) bytes.assign(instance.hello.begin(), instance.hello.end());
  bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), instance.port), ec);
  if (ec) return 0;
  asio::write(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buffer[65536];
  while (!ec) socket.read_some(asio::buffer(buffer), ec);
  return 0;
}
