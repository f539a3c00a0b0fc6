// The Bluetooth carriers' logic through fake radio transports, with real
// carrier bridges to the link relay or to local servers.
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "service/links/bluetooth_carriers.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "service/links/link_relay.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/local_servers.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/headset/stderr_capture.hpp"

using namespace ombrel;
using namespace ombrel::links;
using namespace ombrel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A peripheral that records what the carrier asks of it.
struct FakePeripheral : BlePeripheral {
  std::mutex lock;
  std::vector<BleService> services;
  int advertisements = 0;
  size_t mtu = 20;
  bool full = false;
  std::vector<std::pair<std::string, std::string>> notifications;  // central, bytes
  std::vector<std::pair<uint64_t, uint8_t>> responses;

  void addService(const BleService& service) override {
    std::lock_guard guard(lock);
    services.push_back(service);
  }
  void startAdvertising(const BleAdvertisement& advertisement) override {
    std::lock_guard guard(lock);
    EXPECT_EQ(advertisement.localName, "OmbrelLink");
    EXPECT_EQ(advertisement.serviceUUIDs, std::vector<std::string>{std::string(linkServiceUUID)});
    ++advertisements;
  }
  size_t maximumUpdateLength(const std::string&) override {
    std::lock_guard guard(lock);
    return mtu;
  }
  bool updateValue(const std::string& characteristic, std::span<const uint8_t> value, const std::string& central) override {
    std::lock_guard guard(lock);
    EXPECT_EQ(characteristic, linkTX);
    if (full) return false;
    notifications.emplace_back(central, std::string(value.begin(), value.end()));
    return true;
  }
  void respond(const BleWriteRequest& request, uint8_t result) override {
    std::lock_guard guard(lock);
    responses.emplace_back(request.id, result);
  }
  std::vector<size_t> sizes() {
    std::lock_guard guard(lock);
    std::vector<size_t> out;
    for (auto& [central, bytes] : notifications) out.push_back(bytes.size());
    return out;
  }
  std::string received() {
    std::lock_guard guard(lock);
    std::string out;
    for (auto& [central, bytes] : notifications) out += bytes;
    return out;
  }
};

class BleCarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carrier = BLECarrier::create(echo.port(), [this](BlePeripheral::Delegate&, platform::SerialQueue) {
      auto made = std::make_unique<FakePeripheral>();
      fake = made.get();
      return made;
    });
    carrier->start([this] { ++ready; }, 3, readyContext.get_executor());
    ASSERT_TRUE(eventually([&] { return fake != nullptr; }));
  }
  // Delivers a radio event on the carrier's queue and waits for it.
  void event(std::function<void()> work) {
    std::promise<void> done;
    asio::post(carrier->queue(), [&] {
      work();
      done.set_value();
    });
    done.get_future().get();
  }
  void powerOnAndAdvertise() {
    event([&] { carrier->stateChanged(BleState::poweredOn); });
    event([&] { carrier->serviceAdded(std::nullopt); });
    event([&] { carrier->advertisingStarted(std::nullopt); });
  }
  uint64_t write(const std::string& central, const std::string& bytes, std::string characteristic = std::string(linkRX),
                 size_t offset = 0) {
    uint64_t id = ++nextId;
    BleWriteRequest request{id, central, characteristic, offset, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    event([&] { carrier->writeRequests({request}); });
    return id;
  }
  uint8_t responseTo(uint64_t id) {
    std::lock_guard guard(fake->lock);
    for (auto& [request, result] : fake->responses)
      if (request == id) return result;
    return 255;
  }

  StderrCapture log;
  LocalServer echo{LocalServer::Mode::echo};
  asio::io_context readyContext;
  std::shared_ptr<BLECarrier> carrier;
  FakePeripheral* fake = nullptr;
  std::atomic<int> ready{0};
  uint64_t nextId = 0;
};

TEST_F(BleCarrierTest, GattServiceAdvertisingAndOneReady) {
  EXPECT_TRUE(log.waitFor("Bluetooth permission status: 3", ombrel::testing::kPatience));
  powerOnAndAdvertise();
  ASSERT_EQ(fake->services.size(), 1u);
  auto& service = fake->services[0];
  EXPECT_EQ(service.uuid, linkServiceUUID);
  EXPECT_TRUE(service.primary);
  ASSERT_EQ(service.characteristics.size(), 2u);
  EXPECT_EQ(service.characteristics[0].uuid, linkRX);
  EXPECT_TRUE(service.characteristics[0].write);
  EXPECT_EQ(service.characteristics[1].uuid, linkTX);
  EXPECT_TRUE(service.characteristics[1].notify);
  EXPECT_TRUE(log.waitFor("Bluetooth LE relay advertising", ombrel::testing::kPatience));
  readyContext.run_for(100ms);
  EXPECT_EQ(ready.load(), 1);

  // Off while linked: the link drops; on again: service and advertising again, no second ready.
  event([&] { carrier->subscribed("A", std::string(linkTX)); });
  event([&] { carrier->stateChanged(BleState::poweredOff); });
  EXPECT_TRUE(log.waitFor("Bluetooth LE unavailable: state 4", ombrel::testing::kPatience));
  EXPECT_FALSE(carrier->linkedCentral());
  powerOnAndAdvertise();
  EXPECT_EQ(fake->services.size(), 2u);
  EXPECT_EQ(fake->advertisements, 2);
  readyContext.restart();
  readyContext.run_for(100ms);
  EXPECT_EQ(ready.load(), 1);

  event([&] { carrier->serviceAdded(std::string("busy")); });
  event([&] { carrier->advertisingStarted(std::string("too many")); });
  EXPECT_TRUE(log.waitFor("BLE publication failed: busy", ombrel::testing::kPatience));
  EXPECT_TRUE(log.waitFor("Bluetooth LE advertising failed: too many", ombrel::testing::kPatience));
}

TEST_F(BleCarrierTest, OneCentralWritesAndNotificationsInMtuPieces) {
  powerOnAndAdvertise();
  // Bytes written before the bridge's TCP connection is ready still arrive.
  event([&] { carrier->subscribed("A", std::string(linkTX)); });
  auto accepted = write("A", std::string(300, 'x'));
  EXPECT_EQ(responseTo(accepted), attSuccess);
  ASSERT_TRUE(eventually([&] { return fake->received().size() == 300; }));
  for (size_t size : fake->sizes()) EXPECT_EQ(size, 20u);

  {
    std::lock_guard guard(fake->lock);
    fake->mtu = 600;
    fake->notifications.clear();
  }
  write("A", std::string(1100, 'y'));
  ASSERT_TRUE(eventually([&] { return fake->received().size() == 1100; }));
  EXPECT_EQ(fake->sizes(), (std::vector<size_t>{512, 512, 76}));

  // Refusals: another central, another characteristic, an offset, no value.
  event([&] { carrier->subscribed("B", std::string(linkTX)); });
  EXPECT_EQ(carrier->linkedCentral(), "A");
  EXPECT_EQ(responseTo(write("B", "z")), attWriteNotPermitted);
  EXPECT_EQ(responseTo(write("A", "z", std::string(linkTX))), attWriteNotPermitted);
  EXPECT_EQ(responseTo(write("A", "z", std::string(linkRX), 1)), attWriteNotPermitted);
  BleWriteRequest empty{99, "A", std::string(linkRX), 0, std::nullopt};
  event([&] { carrier->writeRequests({empty}); });
  EXPECT_EQ(responseTo(99), attWriteNotPermitted);

  // A full send queue keeps bytes pending until the ready-to-update event.
  {
    std::lock_guard guard(fake->lock);
    fake->full = true;
    fake->notifications.clear();
  }
  write("A", std::string(100, 'q'));
  ASSERT_TRUE(eventually([&] { return carrier->pendingSize() == 100; }));
  {
    std::lock_guard guard(fake->lock);
    fake->full = false;
  }
  event([&] { carrier->readyToUpdate(); });
  EXPECT_EQ(fake->received(), std::string(100, 'q'));

  // Unsubscribing ends the link and discards unsent bytes.
  event([&] { carrier->unsubscribed("A", std::string(linkTX)); });
  EXPECT_FALSE(carrier->linkedCentral());
  EXPECT_EQ(carrier->pendingSize(), 0u);
  EXPECT_TRUE(eventually([&] { return echo.ended() >= 1; }));
}

TEST(BleCarrierFlow, BurstPausesTheBridgeWhileNotificationsCannotDrain) {
  LocalServer flood(LocalServer::Mode::flood);
  FakePeripheral* fake = nullptr;
  auto carrier = BLECarrier::create(flood.port(), [&](BlePeripheral::Delegate&, platform::SerialQueue) {
    auto made = std::make_unique<FakePeripheral>();
    made->full = true;  // nothing drains
    fake = made.get();
    return made;
  });
  asio::io_context context;
  carrier->start({}, 3, context.get_executor());
  ASSERT_TRUE(eventually([&] { return fake != nullptr; }));
  std::promise<void> done;
  asio::post(carrier->queue(), [&] {
    carrier->stateChanged(BleState::poweredOn);
    carrier->subscribed("A", std::string(linkTX));
    done.set_value();
  });
  done.get_future().get();
  // Reading pauses at 256 KiB held; the link stays.
  ASSERT_TRUE(eventually([&] { return carrier->pendingSize() >= 262144; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(carrier->pendingSize(), 262144u + 4096u);
  EXPECT_EQ(carrier->linkedCentral(), "A");
}

// ---------------------------------------------------------------------------

struct FakeChannel : RfcommChannel {
  std::mutex lock;
  size_t currentMtu = 127;
  std::vector<size_t> writes;
  std::string written;
  std::atomic<bool> closed{false};
  size_t mtu() override {
    std::lock_guard guard(lock);
    return currentMtu;
  }
  bool writeSync(std::span<const uint8_t> bytes) override {
    std::lock_guard guard(lock);
    writes.push_back(bytes.size());
    written.append(bytes.begin(), bytes.end());
    return true;
  }
  void closeChannel() override { closed = true; }
};

struct FakeRfcomm : RfcommService {
  bool publishes = true;
  std::optional<uint8_t> assigned = 12;
  bool registers = true;
  bool removed = false, unregistered = false;
  std::optional<ClassicServiceRecord> record;
  bool publish(const ClassicServiceRecord& r) override {
    record = r;
    return publishes;
  }
  std::optional<uint8_t> channelId() override { return assigned; }
  bool registerForOpens(uint8_t, Delegate&) override { return registers; }
  bool* removedOut = nullptr;
  bool* unregisteredOut = nullptr;
  void removeRecord() override {
    removed = true;
    if (removedOut) *removedOut = true;
  }
  void unregister() override {
    unregistered = true;
    if (unregisteredOut) *unregisteredOut = true;
  }
};

TEST(ClassicCarrierTest, RecordAndPublication) {
  EXPECT_EQ(hexBytes(linkServiceUUID), (std::vector<uint8_t>{0x94, 0xCE, 0x62, 0xE0, 0x9F, 0x70, 0x4F, 0x80, 0xA0, 0x08,
                                                             0x92, 0x72, 0x72, 0x73, 0x00, 0x01}));
  EXPECT_EQ(hexBytes("0g-12"), std::vector<uint8_t>{0x12});
  StderrCapture log;
  asio::io_context main;
  auto raw = std::make_unique<FakeRfcomm>();
  auto* fake = raw.get();
  bool removed = false, unregistered = false;
  raw->removedOut = &removed;
  raw->unregisteredOut = &unregistered;
  auto carrier = ClassicCarrier::create(7274, std::move(raw), main.get_executor());
  carrier->publish();
  main.run_for(50ms);
  ASSERT_TRUE(fake->record);
  EXPECT_EQ(fake->record->channel, 7);
  auto xml = fake->record->xml();
  EXPECT_NE(xml.find("94ce62e0-9f70-4f80-a008-927272730001"), std::string::npos);
  EXPECT_NE(xml.find("<uint8 value=\"0x07\" />"), std::string::npos);
  EXPECT_NE(xml.find("Ombrel Secure Link"), std::string::npos);
  EXPECT_TRUE(log.waitFor("Bluetooth Classic relay registered on RFCOMM channel 12", ombrel::testing::kPatience));
  EXPECT_TRUE(carrier->published());
  EXPECT_FALSE(fake->removed);
  carrier.reset();  // destruction unregisters and removes the record
  EXPECT_TRUE(unregistered);
  EXPECT_TRUE(removed);

  struct Case {
    bool publishes;
    std::optional<uint8_t> assigned;
    bool registers;
    std::string text;
    bool throws;
  };
  for (const auto& c : std::vector<Case>{
           {false, 12, true, "Bluetooth Classic SDP publication failed; check Bluetooth permission and power", true},
           {true, std::nullopt, true, "No RFCOMM channel available", true},
           {true, 12, false, "Could not register the Bluetooth Classic receiver", false}}) {
    auto service = std::make_unique<FakeRfcomm>();
    service->publishes = c.publishes;
    service->assigned = c.assigned;
    service->registers = c.registers;
    auto* s = service.get();
    auto classic = ClassicCarrier::create(7274, std::move(service), main.get_executor());
    if (c.throws) {
      try {
        classic->publish();
        ADD_FAILURE() << c.text;
      } catch (const LinkFailure& failure) {
        EXPECT_EQ(std::string(failure.what()), c.text);
      }
    } else {
      classic->publish();
      main.restart();
      main.run_for(50ms);
      EXPECT_TRUE(log.waitFor(c.text, ombrel::testing::kPatience));
      EXPECT_TRUE(s->removed);
      EXPECT_FALSE(classic->published());
    }
  }
}

TEST(ClassicCarrierTest, ChannelsCarryTheLinkInMtuWrites) {
  ScratchDir temp;
  LocalServer echo(LocalServer::Mode::echo);
  StderrCapture log;
  asio::io_context main;
  auto work = asio::make_work_guard(main);
  std::thread mainThread([&] { main.run(); });
  auto carrier = ClassicCarrier::create(echo.port(), std::make_unique<FakeRfcomm>(), main.get_executor());
  auto onMain = [&](std::function<void()> f) {
    std::promise<void> done;
    asio::post(main, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  };
  std::vector<std::shared_ptr<FakeChannel>> channels;
  for (int i = 0; i < 5; ++i) {
    auto channel = std::make_shared<FakeChannel>();
    channels.push_back(channel);
    onMain([&] { carrier->opened(channel); });
  }
  EXPECT_EQ(log.count("Bluetooth Classic carrier opened"), 5u);
  EXPECT_TRUE(channels[4]->closed) << "a fifth channel is closed at once";
  onMain([&] { EXPECT_EQ(carrier->channelCount(), 4u); });

  // 300 bytes echoed back go out as writes of 127, 127 and 46.
  std::string bytes(300, 'm');
  onMain([&] { carrier->channelData(channels[0].get(), std::span<const uint8_t>((const uint8_t*)bytes.data(), 300)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(channels[0]->lock);
    return channels[0]->written.size() == 300;
  }));
  {
    std::lock_guard guard(channels[0]->lock);
    EXPECT_EQ(channels[0]->writes, (std::vector<size_t>{127, 127, 46}));
  }
  // Data for an unknown channel is ignored.
  FakeChannel stranger;
  onMain([&] { carrier->channelData(&stranger, std::span<const uint8_t>((const uint8_t*)"x", 1)); });

  // The headset closes a channel: its TCP connection closes.
  size_t endedBefore = echo.ended();
  onMain([&] { carrier->channelClosed(channels[1].get()); });
  EXPECT_TRUE(eventually([&] { return echo.ended() > endedBefore; }));
  onMain([&] { EXPECT_EQ(carrier->channelCount(), 3u); });
  work.reset();
  carrier.reset();
  main.stop();
  mainThread.join();
}

TEST(ClassicCarrierTest, LinkRelayClosingClosesTheChannel) {
  uint16_t closedPort = ombrel::testing::refusingPort();
  asio::io_context main;
  auto carrier = ClassicCarrier::create(closedPort, std::make_unique<FakeRfcomm>(), main.get_executor());
  auto channel = std::make_shared<FakeChannel>();
  carrier->opened(channel);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!channel->closed && std::chrono::steady_clock::now() < deadline) {
    main.restart();
    main.run_for(20ms);
  }
  EXPECT_TRUE(channel->closed);
  EXPECT_EQ(carrier->channelCount(), 0u);
}

}  // namespace
