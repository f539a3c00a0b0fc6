// Frame path figures: codec throughput, a loopback echo through the main
// server, and the idle service's resident memory. Prints figures only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "service/core/server.hpp"
#include "tests/support/child_process.hpp"

using namespace ombrel::service;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

static double seconds(clock_type::time_point since) {
  return std::chrono::duration<double>(clock_type::now() - since).count();
}

static void codec(size_t bodySize, size_t count) {
  Bytes body(bodySize, 0x42);
  FrameReader reader;
  size_t frames = 0;
  auto start = clock_type::now();
  Bytes batch;
  const size_t perBatch = std::max<size_t>(1, (1 << 20) / (bodySize + 16));
  for (size_t done = 0; done < count;) {
    batch.clear();
    for (size_t i = 0; i < perBatch && done < count; ++i, ++done) {
      Bytes f = encodeFrame(Kind::castVideo, uint32_t(done), uint32_t(done), body);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    reader.append(batch);
    while (auto f = reader.next()) ++frames;
  }
  double s = seconds(start);
  std::printf("codec %7zu-byte bodies: %10.0f frames/s, %6.2f GB/s (%zu frames)\n", bodySize, frames / s,
              frames * double(bodySize + 16) / s / 1e9, frames);
}

static void echo() {
  Client::setHandler([](std::shared_ptr<Client> client, Frame frame) -> asio::awaitable<void> {
    if (frame.kind == rawValue(Kind::hello)) co_return;
    client->send(Kind::castVideo, frame.id, frame.body);
    co_return;
  });
  auto server = std::make_shared<Server>(0, TerminalEndpoint{}, "en-US", "/tmp", 7277);
  server->start();
  while (server->port() == 0) usleep(1000);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  s.set_option(asio::ip::tcp::no_delay(true));
  asio::write(s, asio::buffer(encodeFrame(Kind::hello, 0, 1, {})));
  const size_t size = 64 * 1024, count = 20000, window = 32;
  Bytes frame = encodeFrame(Kind::castVideo, 1, 1, Bytes(size, 7));
  // At most `window` frames in flight, so the echo backlog stays far below the
  // 8 MiB at which the server cuts a slow reader.
  std::atomic<size_t> received{0};
  std::thread writer([&] {
    for (size_t i = 0; i < count; ++i) {
      while (i - received.load() >= window) std::this_thread::yield();
      asio::write(s, asio::buffer(frame));
    }
  });
  auto start = clock_type::now();
  Bytes buffer(size + 16);
  for (size_t i = 0; i < count; ++i) {
    asio::read(s, asio::buffer(buffer));
    received.store(i + 1);
  }
  double sec = seconds(start);
  writer.join();
  std::printf("echo of 64 KiB frames through the main server: %.0f MB/s each way\n", count * double(size) / sec / 1e6);
}

static void idleMemory() {
  ombrel::testing::TempDir dir;
  ombrel::testing::ChildProcess::Options o;
  o.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--port", "0", "--link-port", "0",
                 "--no-terminals", "--link-directory", dir.path()};
  o.environment = {{"HOME", dir.path()}};
  ombrel::testing::ChildProcess service(o);
  service.waitForStderr("listening on port ");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::ifstream status("/proc/" + std::to_string(service.pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) std::printf("idle service resident memory: %s\n", line.c_str() + 6);
  service.signal(SIGTERM);
  service.waitExit();
}

int main() {
  codec(100, 5'000'000);
  codec(1 << 20, 4000);
  echo();
  idleMemory();
  return 0;
}
