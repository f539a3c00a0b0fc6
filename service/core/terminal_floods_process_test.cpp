// The main port's terminal road under floods, through the real service with
// its terminals: rounds of local clients, and of paired headsets' channels
// through the link relay, that send terminal requests faster than they are
// answered and then go. What they held comes back after every round: the
// service's resident memory and its descriptors, round after round.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/main_port_flood.hpp"
#include "tests/support/occurrences.hpp"
#include "tests/support/process_usage.hpp"
#include "tests/support/real_service.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::descriptorCount;
using ombrel::testing::eventually;
using ombrel::testing::occurrences;

namespace {

constexpr int kRounds = 6;
constexpr auto kFloodTime = 4s;
// What a round may leave, and how soon after it. Under AddressSanitizer the
// service's allocator and its shadow keep more of what a flood touched, by
// tens of MB more or less from one round to the next: there the bound on
// what is left stands for both.
const int64_t kMarginKiB = (ombrel::testing::underAddressSanitizer() ? 160 : 64) * 1024;
const int64_t kGrowthKiB = (ombrel::testing::underAddressSanitizer() ? 160 : 32) * 1024;
constexpr auto kSettleTime = 10s;
// Half a second's change of a size that has settled.
constexpr long kSteadyKiB = 2 * 1024;

// An unknown operation, refused by the service itself; and a read that the
// terminal service answers, always under the same id, so that every second
// one ends the connection to the terminal service.
const std::string kUnknown = R"({"id":"x","operation":"no.such.op","params":{}})";
const std::string kRepeated = R"({"protocol":"pelk.terminal/2","type":"request","id":"x","operation":"session.snapshot","params":{}})";

Bytes requests(const std::string& body, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    auto frame = encodeFrame(Kind::terminalRequest, 0, 0, toBytes(body));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// What the descriptors of the process are, by kind, for a failure's message.
std::string descriptorKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    kinds[target.substr(0, target.find('['))]++;
  }
  std::string out;
  for (const auto& [kind, count] : kinds) out += " " + std::to_string(count) + " " + kind;
  return out;
}

class TerminalFloods : public RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    terminals = true;
    // The service's size is its own, without AddressSanitizer's quarantine.
    start({{"ASAN_OPTIONS", ombrel::testing::asanOptionsWithoutQuarantine()}});
    ASSERT_TRUE(service->waitForStderr("speech ready (en-US)", 30s)) << service->stderrText();
    // The terminal service answers before the figures are taken.
    ASSERT_TRUE(eventually([&] {
      Peer probe(mainPort);
      probe.send(Kind::terminalRequest, 0, toBytes(R"({"protocol":"pelk.terminal/2","type":"request","id":"ready",)"
                                                   R"("operation":"session.snapshot","params":{}})"));
      auto reply = probe.nextOf(Kind::terminalReply, 5s);
      return reply && json(*reply).value("ok", false);
    })) << service->stderrText();
    {
      // The link relay's run loops make their descriptors as its first
      // headsets use them: as many headsets at once as it serves.
      std::vector<std::unique_ptr<Headset>> headsets;
      for (int i = 0; i < 8; ++i) {
        headsets.push_back(std::make_unique<Headset>(*this));
        headsets.back()->send(Kind::hello, 0, "{}");
        ASSERT_TRUE(headsets.back()->wait(Kind::welcome)) << service->stderrText();
      }
    }
    ASSERT_TRUE(eventually([&] { return occurrences(service->stderrText(), ": disconnected") >= 8; })) << service->stderrText();
    idleKiB = residentKiB();
    idleDescriptors = descriptorCount(service->pid());
    idleKinds = descriptorKinds(service->pid());
  }

  long residentKiB() { return ombrel::testing::residentKiB(service->pid()); }

  // After a round: the memory and the descriptors come back. The figure.
  long settled(int round) {
    const pid_t pid = service->pid();
    EXPECT_TRUE(eventually([&] { return residentKiB() - idleKiB < kMarginKiB; }, kSettleTime))
        << "round " << round << ": " << residentKiB() << " KiB resident, " << idleKiB << " KiB at the start\n"
        << service->stderrText().substr(std::max<long>(0, long(service->stderrText().size()) - 3000));
    // Connections the relay opened for channels of headsets that have gone
    // wait to be accepted and closed, at the pace of a busy machine.
    EXPECT_TRUE(eventually([&] { return descriptorCount(pid) <= idleDescriptors; }))
        << "round " << round << ": " << descriptorCount(pid) << " descriptors," << descriptorKinds(pid) << "; "
        << idleDescriptors << " at the start," << idleKinds;
    EXPECT_FALSE(service->waitExit(0ms)) << service->stderrText();
    // The figure once the size has stopped falling: memory is given back a
    // while after the clients went, later on a busy machine.
    long figure = residentKiB();
    eventually([&] {
      std::this_thread::sleep_for(500ms);
      long now = residentKiB();
      bool steady = std::abs(now - figure) < kSteadyKiB;
      figure = now;
      return steady;
    }, kSettleTime);
    return figure;
  }

  // No growth from the first round to the last.
  void expectNoGrowth(const std::vector<long>& figures) {
    ASSERT_FALSE(figures.empty());
    std::string text;
    for (long figure : figures) text += " " + std::to_string(figure);
    std::printf("resident KiB after each round:%s (%ld at the start)\n", text.c_str(), idleKiB);
    EXPECT_LT(*std::max_element(figures.begin(), figures.end()) - figures.front(), kGrowthKiB)
        << "resident KiB after each round:" << text << " (" << idleKiB << " at the start)";
  }

  long idleKiB = 0;
  int idleDescriptors = 0;
  std::string idleKinds;
};

TEST_F(TerminalFloods, LocalClientsThatFloodAndLeaveGiveEverythingBack) {
  const Bytes unknown = requests(kUnknown, 200), repeated = requests(kRepeated, 200);
  std::vector<long> figures;
  for (int round = 0; round < kRounds; ++round) {
    // 32 clients (every place of the main port): in even rounds none reads,
    // in odd rounds all read what comes back; a quarter of them keep ending
    // their connection to the terminal service.
    const bool read = round % 2 == 1;
    const auto until = std::chrono::steady_clock::now() + kFloodTime;
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kMaxClients; ++i)
      clients.emplace_back([&, i] { sent += ombrel::testing::floodMainPort(mainPort, i % 4 ? unknown : repeated, until, read).sent; });
    for (auto& client : clients) client.join();
    EXPECT_GT(sent.load(), 32 * 1'000'000) << "round " << round << ": the flood did not get going";
    figures.push_back(settled(round));
  }
  expectNoGrowth(figures);
}

TEST_F(TerminalFloods, HeadsetChannelsThatFloodAndLeaveGiveEverythingBack) {
  // A relay data frame carries up to 32 KiB: 200 requests of the unknown kind.
  const Bytes burst = requests(kUnknown, 200);
  const std::string_view payload(reinterpret_cast<const char*>(burst.data()), burst.size());
  const Bytes hello = encodeFrame(Kind::hello, 0, 1, toBytes("{}"));
  std::vector<long> figures;
  for (int round = 0; round < kRounds; ++round) {
    // 7 token holders with 32 channels each to the main port, none of them
    // ever read, until the round ends or the relay cuts the holder off.
    const auto until = std::chrono::steady_clock::now() + kFloodTime;
    std::atomic<int> opened{0};
    std::atomic<int64_t> sent{0};
    std::vector<std::thread> holders;
    for (int h = 0; h < 7; ++h)
      holders.emplace_back([&] {
        try {
          ombrel::testing::HeadsetLink link({.port = linkPort, .fingerprint = configuration.fingerprint, .timeout = 2s});
          if (!link.authenticate(configuration.token)) return;
          std::vector<uint32_t> channels;
          for (uint32_t c = 1; c <= 32; ++c)
            if (link.openAndWait(c, ombrel::testing::kDestinationMain, 2s)) channels.push_back(c);
          opened += static_cast<int>(channels.size());
          for (auto c : channels) link.data(c, std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()));
          while (!channels.empty() && std::chrono::steady_clock::now() < until)
            for (auto c : channels) {
              link.data(c, payload);
              sent += static_cast<int64_t>(payload.size());
            }
        } catch (const ombrel::testing::HeadsetError&) {
          // The relay cut the link.
        }
      });
    for (auto& holder : holders) holder.join();
    EXPECT_GT(opened.load(), 0) << "round " << round << ": no channel opened\n" << service->stderrText();
    EXPECT_GT(sent.load(), 10'000'000) << "round " << round << ": the flood did not get going";
    figures.push_back(settled(round));
  }
  expectNoGrowth(figures);
}

}  // namespace
