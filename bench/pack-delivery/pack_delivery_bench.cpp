// Pack delivery through an in-process main server: a 64 MiB pack from a local
// desktop-app client to a local headset client that reads as fast as it can,
// and one that reads slowly. Prints times, throughput and peak memory.
#include <openssl/sha.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "tests/support/service_hub_server.hpp"
#include "service/core/hubs/pack_hub.hpp"
#include "service/core/hubs/settings_hub.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using clock_type = std::chrono::steady_clock;

namespace {

std::string sha256Hex(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  char out[65];
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return std::string(out, 64);
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void run(uint16_t port, const Bytes& data, uint32_t transfer, std::chrono::microseconds pausePerChunk) {
  Peer app(port);
  app.hello({{"client", "ombrel-mac-app"}, {"protocol", 1}});
  app.nextOf(Kind::castEvent);
  Peer headset(port);
  headset.send(Kind::settingsState, 0, "{}");
  app.nextOf(Kind::settingsState);

  auto started = clock_type::now();
  app.send(Kind::packBegin, transfer, nlohmann::json{{"name", "bench"}, {"bytes", data.size()}, {"sha256", sha256Hex(data)}});
  for (size_t at = 0; at < data.size(); at += PackHub::kChunk)
    app.send(Kind::packChunk, transfer, Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + PackHub::kChunk)));
  app.send(Kind::packEnd, transfer);
  auto uploaded = clock_type::now();
  size_t received = 0;
  uint32_t id = 0;
  for (;;) {
    auto frame = headset.next(std::chrono::seconds(60));
    if (!frame) break;
    if (frame->kind == rawValue(Kind::packBegin)) id = frame->id;
    if (frame->kind == rawValue(Kind::packChunk)) {
      received += frame->body.size();
      if (pausePerChunk.count()) std::this_thread::sleep_for(pausePerChunk);
    }
    if (frame->kind == rawValue(Kind::packEnd)) break;
  }
  auto delivered = clock_type::now();
  headset.send(Kind::packResult, id, R"({"ok":true})");
  int progress = 0;
  for (;;) {
    auto frame = app.nextOf(Kind::packResult, std::chrono::seconds(10));
    if (!frame) break;
    auto body = json(*frame);
    if (body.contains("ok")) break;
    ++progress;
  }
  auto reported = clock_type::now();
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("  upload written in %.3f s; delivered %zu bytes in %.3f s (%.1f MB/s); result after %.3f s; %d progress frames\n",
              seconds(started, uploaded), received, seconds(started, delivered),
              received / 1e6 / seconds(started, delivered), seconds(started, reported), progress);
}

}  // namespace

int main() {
  ombrel::testing::TempDir dir;
  setenv("OMBREL_SETTINGS_FILE", (dir.path() + "/quest-settings.json").c_str(), 1);
  installFrameDispatch();
  auto server = std::make_shared<Server>(0, TerminalEndpoint{}, "en-US", dir.path() + "/link", 7277);
  server->start();
  while (server->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  Bytes data(static_cast<size_t>(PackHub::kMaxPack));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  std::printf("peak memory before: %ld KiB\n", peakKilobytes());
  std::printf("64 MiB pack, headset reading at full speed:\n");
  run(server->port(), data, 1, std::chrono::microseconds(0));
  std::printf("peak memory: %ld KiB\n", peakKilobytes());
  std::printf("64 MiB pack, headset pausing 2 ms per chunk:\n");
  run(server->port(), data, 2, std::chrono::microseconds(2000));
  std::printf("peak memory: %ld KiB\n", peakKilobytes());
  return 0;
}
