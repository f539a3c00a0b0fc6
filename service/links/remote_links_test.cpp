// USB forwarding through a fake adb, and the carrier bridge between a fake
// Bluetooth carrier and the link relay.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "service/links/carrier_bridge.hpp"
#include "service/links/link_relay.hpp"
#include "service/links/quest_usb.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/headset/stderr_capture.hpp"

namespace fs = std::filesystem;
using namespace ombrel::links;
using namespace ombrel::testing;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
}

// ---------------------------------------------------------------------------
// USB forwarding

TEST(QuestUsbParsing, AuthorizedQuestSerials) {
  std::string output =
      "List of devices attached\n"
      "1WMHH000000001         device usb:1-1 product:hollywood model:Quest_2 device:hollywood transport_id:1\n"
      "2G0YC000000002 unauthorized usb:1-2 model:Quest_3 transport_id:2\n"
      "192.168.1.20:5555      device product:eureka model:Quest_3 device:eureka transport_id:3\n"
      "PIXEL0000000003        device usb:1-3 product:oriole model:Pixel_6 transport_id:4\n"
      "\r\n"
      "3HQ9Z000000004\u2028bogus\n"
      "3HQ9Z000000004\tdevice\u00a0usb:2-1 model:Quest_Pro\n"
      "model:Quest_3 device usb:3-1\n"
      "1WMHH000000001 device usb:1-1 model:Quest_2\n";
  EXPECT_EQ(QuestUSB::authorizedQuestSerials(output),
            (std::vector<std::string>{"1WMHH000000001", "3HQ9Z000000004", "model:Quest_3", "1WMHH000000001"}));
  EXPECT_TRUE(QuestUSB::authorizedQuestSerials("").empty());
  EXPECT_TRUE(QuestUSB::authorizedQuestSerials("List of devices attached\n\n").empty());
}

class QuestUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp / "sdk/platform-tools");
    adb = temp / "sdk/platform-tools/adb";
    // Records each call's arguments as one line; answers from files.
    writeText(adb, "#!/bin/sh\n"
                   "dir='" + temp.path().string() + "'\n"
                   "echo \"$*\" >> \"$dir/calls\"\n"
                   "echo 'noise on stderr' >&2\n"
                   "case \"$1\" in\n"
                   "  devices) [ -f \"$dir/hang\" ] && sleep 10; cat \"$dir/devices\" ;;\n"
                   "  -s) if [ \"$4\" = --list ]; then cat \"$dir/reverse-$2\" 2>/dev/null || exit 1;\n"
                   "      else [ -f \"$dir/refuse-add\" ] && exit 1; echo \"$6 $5\" >> \"$dir/reverse-$2\"; fi ;;\n"
                   "esac\n");
    fs::permissions(adb, fs::perms::owner_all);
    ::setenv("ANDROID_HOME", (temp / "empty").c_str(), 1);  // no adb there: the next candidate counts
    ::setenv("ANDROID_SDK_ROOT", (temp / "sdk").c_str(), 1);
  }
  void TearDown() override {
    usb.reset();
    ::unsetenv("ANDROID_HOME");
    ::unsetenv("ANDROID_SDK_ROOT");
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(readText(temp / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ScratchDir temp;
  fs::path adb;
  std::shared_ptr<QuestUSB> usb;
};

TEST_F(QuestUsbTest, AddsMissingForwardingsForEachAuthorizedHeadset) {
  writeText(temp / "devices",
            "List of devices attached\n"
            "SERIAL1 device usb:1-1 model:Quest_3\n"
            "OFFLINE offline usb:1-2 model:Quest_3\n"
            "SERIAL2 device usb:1-3 model:Quest_2\n"
            "SERIAL3 device usb:1-4 model:Quest_Pro\n");
  writeText(temp / "reverse-SERIAL1", "");
  writeText(temp / "reverse-SERIAL2", "UsbFfs tcp:17274 tcp:9999\n");  // present: left alone
  // SERIAL3's list fails: skipped in this pass.
  StderrCapture log;
  ASSERT_EQ(QuestUSB::findAdb(), adb);
  usb = QuestUSB::create(7274, 17274, {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)});
  ASSERT_TRUE(usb);
  ASSERT_TRUE(log.waitFor("Quest USB tunnel ready on tcp:17274", ombrel::testing::kPatience));
  ASSERT_TRUE(eventually([&] { return calls().size() >= 5; }));
  auto first = calls();
  first.resize(5);
  EXPECT_EQ(first, (std::vector<std::string>{"devices -l", "-s SERIAL1 reverse --list",
                                             "-s SERIAL1 reverse --no-rebind tcp:17274 tcp:7274",
                                             "-s SERIAL2 reverse --list", "-s SERIAL3 reverse --list"}));
  // The next pass finds the forwarding and adds nothing; no second ready line.
  ASSERT_TRUE(eventually([&] { return calls().size() >= 9; }));
  EXPECT_EQ(calls()[5], "devices -l");
  EXPECT_EQ(calls()[6], "-s SERIAL1 reverse --list");
  EXPECT_EQ(log.count("Quest USB tunnel ready"), 1u);
  EXPECT_EQ(log.text().find("noise"), std::string::npos) << "adb's standard error is discarded";

  // Unplugged and plugged in again: the forwarding is added again.
  fs::remove(temp / "reverse-SERIAL1");
  writeText(temp / "reverse-SERIAL1", "");
  EXPECT_TRUE(log.waitFor("Quest USB tunnel ready on tcp:17274\n", ombrel::testing::kPatience));
  EXPECT_TRUE(eventually([&] { return log.count("Quest USB tunnel ready") == 2; }));
}

TEST_F(QuestUsbTest, EmptyListRunsNothingElseAndAHangingAdbIsTerminated) {
  writeText(temp / "devices", "List of devices attached\n\n");
  usb = QuestUSB::create(7274, 17274, {std::chrono::milliseconds(200), std::chrono::milliseconds(300)});
  ASSERT_TRUE(usb);
  ASSERT_TRUE(eventually([&] { return calls().size() >= 2; }));
  for (auto& call : calls()) EXPECT_EQ(call, "devices -l");

  writeText(temp / "hang", "");
  writeText(temp / "devices", "X device usb:1 model:Quest_3\n");
  auto started = std::chrono::steady_clock::now();
  size_t before = calls().size();
  // Each hanging listing is terminated after 300 ms and counts as failed.
  auto listings = [&] {
    size_t count = 0;
    auto all = calls();
    for (size_t i = before; i < all.size(); ++i) count += all[i] == "devices -l";
    return count;
  };
  // A pass already under way when the files changed may still list X.
  ASSERT_TRUE(eventually([&] { return listings() >= 4; }, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  auto all = calls();
  EXPECT_LE(all.size() - before, listings() + 1);
}

TEST_F(QuestUsbTest, NoAdbNoForwarder) {
  ::setenv("ANDROID_SDK_ROOT", (temp / "nothing").c_str(), 1);
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (temp / "nothing").c_str(), 1);
  EXPECT_FALSE(QuestUSB::findAdb());
  EXPECT_FALSE(QuestUSB::create(7274, 17274));
  ::setenv("PATH", (temp / "sdk/platform-tools").c_str(), 1);
  EXPECT_EQ(QuestUSB::findAdb(), adb) << "PATH is the last candidate";
  ::setenv("PATH", path.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Carrier bridge

// A fake Bluetooth carrier: a TCP port where the headset simulator connects;
// its bytes go to the bridge and the bridge's output comes back to it.
class FakeCarrier {
 public:
  FakeCarrier(uint16_t linkPort) : acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, linkPort] {
      boost::system::error_code error;
      tcp::socket socket(context_);
      acceptor_.accept(socket, error);
      if (error) return;
      {
        std::lock_guard guard(lock_);
        socket_ = &socket;
      }
      bridge_ = CarrierBridge::create(
          linkPort,
          [this](std::vector<uint8_t> bytes) {
            std::lock_guard guard(lock_);
            if (!socket_) return false;
            boost::system::error_code ignored;
            boost::asio::write(*socket_, boost::asio::buffer(bytes), ignored);
            return !ignored;
          },
          {},
          [this] {
            std::lock_guard guard(lock_);
            ended_ = true;
            if (socket_) {
              boost::system::error_code ignored;
              socket_->shutdown(tcp::socket::shutdown_both, ignored);
            }
          });
      std::vector<uint8_t> buffer(700);  // small pieces, like Bluetooth writes
      while (true) {
        size_t n = socket.read_some(boost::asio::buffer(buffer), error);
        if (n > 0) bridge_->receive(std::span<const uint8_t>(buffer.data(), n));
        if (error) break;
      }
      bridge_->close();
      std::lock_guard guard(lock_);
      socket_ = nullptr;
    });
  }
  ~FakeCarrier() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  bool ended() {
    std::lock_guard guard(lock_);
    return ended_;
  }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
  uint16_t port_;
  std::mutex lock_;
  tcp::socket* socket_ = nullptr;
  bool ended_ = false;
  std::shared_ptr<CarrierBridge> bridge_;
  std::thread thread_;
};

TEST(CarrierBridgeTest, CarriesATlsSessionToTheLinkRelay) {
  ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
  ScratchDir temp;
  LocalServer echo(LocalServer::Mode::echo);
  LinkRelay::Options options;
  options.port = 0;
  options.destinations = {{2, echo.port()}};
  options.directory = temp.path();
  options.advertise = false;
  auto relay = LinkRelay::create(options);
  relay->start();
  ASSERT_TRUE(eventually([&] { return relay->listening(); }));
  {
    FakeCarrier carrier(relay->port());
    HeadsetLink::Options headset;
    headset.port = carrier.port();
    headset.fingerprint = relay->identity().fingerprint;
    HeadsetLink link(headset);
    ASSERT_TRUE(link.authenticate(relay->identity().token));  // "OML1"
    ASSERT_TRUE(link.openAndWait(1, kDestinationMain));
    std::string payload(20000, 'b');
    link.data(1, payload);
    auto back = link.readChannel(1, payload.size(), 5s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
    // The headset leaves: the bridge closes and the relay sees its peer go.
    link.disconnect();
    EXPECT_TRUE(eventually([&] { return carrier.ended(); }));
    EXPECT_TRUE(eventually([&] { return relay->peerCount() == 0; }));
  }
  relay->stop();
}

TEST(CarrierBridgeTest, PausesReadingWhileTheCarrierHoldsTooMuch) {
  LocalServer flood(LocalServer::Mode::flood);
  std::mutex lock;
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> received{0};
  std::atomic<int> endedCount{0};
  auto bridge = CarrierBridge::create(
      flood.port(),
      [&](std::vector<uint8_t> bytes) {
        EXPECT_FALSE(bytes.empty());
        EXPECT_LE(bytes.size(), 4096u);
        held += int64_t(bytes.size());
        received += int64_t(bytes.size());
        return true;
      },
      [&] { return held.load(); }, [&] { ++endedCount; });
  // Reading stops once 262,144 bytes are held.
  ASSERT_TRUE(eventually([&] { return held.load() >= 262144; }));
  std::this_thread::sleep_for(200ms);
  int64_t stalled = received.load();
  EXPECT_LT(stalled, 262144 + 4096) << "no read once the backlog reached the threshold";
  EXPECT_GT(bridge->backlogPauses(), 3u) << "the backlog is polled while paused";
  // Draining below the threshold resumes reading.
  held = 0;
  EXPECT_TRUE(eventually([&] { return received.load() > stalled + 100000; }));
  bridge->close();
  bridge->close();
  EXPECT_TRUE(eventually([&] { return endedCount.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(endedCount.load(), 1) << "ended is called once";
}

// A loopback port whose connections never complete: it listens with no room
// in its accept queue and one connection already waiting there, so the
// kernel drops every further SYN and a connecting peer stays unready.
class UnreadyPort {
 public:
  UnreadyPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("unready port");
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // let the first filler take the queue's only place
  }
  ~UnreadyPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(CarrierBridgeTest, EndsTheLinkPastThePendingLimit) {
  struct Case {
    std::vector<size_t> chunks;
    bool closes;
  };
  // Chunks handed over before the connection is ready all count as pending.
  std::vector<Case> cases{{{1000, 1000}, false}, {{1000, 1000, 1}, true}, {{2001}, true}};
  for (const auto& c : cases) {
    UnreadyPort unready;
    std::atomic<int> ended{0};
    CarrierBridge::Limits limits;
    limits.pendingLimit = 2000;
    auto bridge = CarrierBridge::create(
        unready.port(), [](std::vector<uint8_t>) { return true; }, {}, [&] { ++ended; }, limits);
    for (size_t size : c.chunks) bridge->receive(std::vector<uint8_t>(size, 'x'));
    if (c.closes) {
      EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(ended.load(), 0);
      EXPECT_EQ(bridge->pendingBytes(), 2000);
      bridge->close();
      EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
    }
  }
}

TEST(CarrierBridgeTest, LinkRelayGoneEndsTheBridge) {
  uint16_t closed = refusingPort();
  std::atomic<int> ended{0};
  auto bridge = CarrierBridge::create(closed, [](std::vector<uint8_t>) { return true; }, {}, [&] { ++ended; });
  bridge->receive(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
  bridge->receive(std::vector<uint8_t>{4});  // after closing: dropped
}

}  // namespace
