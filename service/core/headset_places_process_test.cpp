// The main port's places for headsets through the link relay, against the
// real service program: one paired headset cannot hold them all.
#include <atomic>
#include <map>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/real_service.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;
using ombrel::testing::eventually;
using ombrel::testing::RelayFrame;

namespace {

// A paired headset that holds as many main-port channels as the relay lets
// it open: each says hello; everything that comes is read, the link is kept
// alive with pings, and a channel the service closes is opened again at once.
class PlaceHolder {
 public:
  PlaceHolder(uint16_t linkPort, const LinkConfiguration& configuration) : link_(linkPort, configuration.fingerprint) {
    if (!link_.authenticate(configuration.token)) throw std::runtime_error("the relay refused the token");
    for (uint32_t channel = 1; channel <= kChannels; ++channel) open(channel);
    thread_ = std::thread([this] { run(); });
  }
  ~PlaceHolder() {
    stop_ = true;
    thread_.join();
  }

  static constexpr uint32_t kChannels = 32;

  // Channels that have heard from the service since they were last opened.
  int answered() const { return answered_.load(); }
  int closedByTheService() const { return closed_.load(); }

 private:
  void open(uint32_t channel) {
    link_.open(channel, ombrel::testing::kDestinationMain);
    auto hello = encodeFrame(Kind::hello, 0, 1, toBytes("{}"));
    link_.data(channel, std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()));
    heard_[channel] = false;
  }

  void run() {
    auto lastPing = std::chrono::steady_clock::now();
    while (!stop_) {
      if (std::chrono::steady_clock::now() - lastPing > 1s) {
        link_.ping();
        lastPing = std::chrono::steady_clock::now();
      }
      auto frame = link_.readFrame(100ms);
      if (!frame) {
        if (link_.closedByPeer()) return;
        continue;
      }
      if (frame->type == ombrel::testing::kData && !heard_[frame->channel]) {
        heard_[frame->channel] = true;
        ++answered_;
      } else if (frame->type == ombrel::testing::kClose) {
        ++closed_;
        if (heard_[frame->channel]) --answered_;
        open(frame->channel);
      }
    }
  }

  HeadsetLink link_;
  std::map<uint32_t, bool> heard_;
  std::atomic<int> answered_{0}, closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A paired headset holds all 32 headset places of the main port; another
// paired headset is served all the same, every time it comes, and the first
// keeps the rest of its channels.
TEST_F(RealService, ASecondHeadsetIsServedWhileAnotherHoldsEveryHeadsetPlace) {
  start();
  PlaceHolder holder(linkPort, configuration);
  ASSERT_TRUE(eventually([&] { return holder.answered() == int(PlaceHolder::kChannels); }, 20s))
      << holder.answered() << " channels answered\n" << service->stderrText();

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Headset second(*this);
    second.send(Kind::hello, 0, "{}");
    EXPECT_TRUE(second.wait(Kind::welcome, 5s)) << service->stderrText();
  }
  // Each second headset took one place, given up by the holder's channel
  // that had been idle longest; the holder has opened it again meanwhile.
  EXPECT_GE(holder.closedByTheService(), 1);
  EXPECT_TRUE(eventually([&] { return holder.answered() == int(PlaceHolder::kChannels); }, 20s))
      << holder.answered() << " channels answered";
  auto log = service->stderrText();
  EXPECT_NE(log.find("main port: a headset holding 32 of the 32 headset places gives the one it has been idle on "
                     "longest to another headset"),
            std::string::npos)
      << log;
}

}  // namespace
