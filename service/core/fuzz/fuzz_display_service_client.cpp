// What the display-streaming instance sends back to the main instance's
// display client of a headset: a stand-in instance on a loopback port of
// this process takes the client's connection, reads its hello and the
// headset's "start" request, sends the input's bytes after the first one
// (display events, USB video, anything) and closes its side. The client hands
// on what it reads and, once the stream ends, closes the connection too; it
// never hangs on what it was sent. An odd first byte makes the headset's
// video road refuse every packet, as a peer that does not read would.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <boost/asio.hpp>

#include "service/core/display_service_client.hpp"
#include "service/core/frame.hpp"
#include "tests/support/fuzz_scratch.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ombrel::service;

struct Instance {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Instance() {
        // No display token is found there: the hello goes without one.
    ::setenv("XDG_RUNTIME_DIR", ombrel::testing::fuzzScratchFolder().c_str(), 1);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Reads until `frames` whole frames came or `limit` passed; false on the end
// of the stream or the time.
bool readFrames(int fd, size_t frames, std::chrono::milliseconds limit) {
  FrameReader reader;
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buffer[65536];
  while (seen < frames) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reader.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    while (reader.next()) ++seen;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto& instance = *new Instance();
  if (size == 0) return 0;
  const bool refuseVideo = data[0] & 1;
  // The callbacks run on the client's queue, which may outlive this call.
  auto client = std::make_shared<DisplayServiceClient>(
      "fuzz headset", instance.port(), [refuseVideo](uint32_t, Bytes) { return !refuseVideo; }, [](Bytes) {},
      DisplayClientTimings{0.01, 1.0});
  client->handle(jsonBody({{"type", "start"}}), std::string("start"));

  tcp::socket peer(instance.io);
  boost::system::error_code ec;
  instance.acceptor.accept(peer, ec);
  if (ec) std::abort();
  const int fd = peer.native_handle();
  // The hello, then the request that waited for the connection.
  if (!readFrames(fd, 2, std::chrono::seconds(20))) std::abort();
  asio::write(peer, asio::buffer(data + 1, size - 1), ec);
  peer.shutdown(tcp::socket::shutdown_send, ec);
  // The client closes once it has read the end (or refused a frame); what it
  // still sends meanwhile (keyframe requests) is drained.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint8_t buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();  // the client kept a finished stream open
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
  }
  client->close();
  return 0;
}
