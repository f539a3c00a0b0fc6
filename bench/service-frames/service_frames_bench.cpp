// Frame path figures: codec throughput, a loopback echo through the main
// server, and the idle service's resident memory. Prints figures only.
//
//   bench-service-frames terminal-floods [rounds, default 10] [seconds, default 15]
//
// instead runs the real service with its terminals and, round after round,
// 32 local clients that send terminal requests of an unknown operation
// (200 frames a write) for the seconds given and close (in even rounds none
// reads, in odd rounds all read), and prints the service's resident memory
// and descriptors 8 s after each round.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/core/server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/main_port_flood.hpp"
#include "tests/support/process_usage.hpp"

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

static void terminalFloods(int rounds, int seconds) {
  ombrel::testing::TempDir dir;
  const uint16_t port = ombrel::testing::freePort();
  ombrel::testing::ChildProcess::Options o;
  o.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service", "--port", std::to_string(port), "--link-port", "0",
                 "--tmux-sync-port", "0", "--link-directory", dir.path() + "/link"};
  o.environment = {{"HOME", dir.path()},
                   {"XDG_DATA_HOME", dir.path() + "/data"},
                   {"TMUX_TMPDIR", dir.path()},
                   {"OMBREL_TMUX_STATE", dir.path() + "/tmux-state"},
                   {"OMBREL_TMUX_SOCKET", dir.path() + "/tmux-state/tmux.sock"},
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}};
  ombrel::testing::ChildProcess service(o);
  service.waitForStderr("speech ready");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle: %ld MB resident, %d descriptors\n", ombrel::testing::residentKiB(service.pid()) / 1024, ombrel::testing::descriptorCount(service.pid()));
  Bytes burst;
  for (int i = 0; i < 200; ++i) {
    auto frame = encodeFrame(Kind::terminalRequest, 0, 0, toBytes(R"({"id":"x","operation":"no.such.op","params":{}})"));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  for (int round = 0; round < rounds; ++round) {
    const bool read = round % 2 == 1;
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
      clients.emplace_back([&] { sent += ombrel::testing::floodMainPort(port, burst, until, read).sent; });
    for (auto& client : clients) client.join();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    std::printf("round %d (%s): %ld MB resident, %d descriptors, %lld MB sent\n", round, read ? "reading" : "not reading",
                ombrel::testing::residentKiB(service.pid()) / 1024, ombrel::testing::descriptorCount(service.pid()), static_cast<long long>(sent.load() >> 20));
    std::fflush(stdout);
  }
  service.signal(SIGTERM);
  service.waitExit();
  ombrel::testing::ChildProcess::Options kill;
  kill.arguments = {std::string(OMBREL_BIN_DIR) + "/ombrel-tmux", "-S", dir.path() + "/tmux-state/tmux.sock", "kill-server"};
  kill.pipeStdin = false;
  ombrel::testing::ChildProcess(kill).waitExit();
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "terminal-floods") {
    terminalFloods(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 15);
    return 0;
  }
  codec(100, 5'000'000);
  codec(1 << 20, 4000);
  echo();
  idleMemory();
  return 0;
}
