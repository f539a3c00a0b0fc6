#pragma once
// The Bluetooth carriers: the link relay offered over Bluetooth LE (a GATT
// peripheral with one service of an RX and a TX characteristic) and over
// Bluetooth Classic (an RFCOMM serial service). Each link gets its own
// CarrierBridge to 127.0.0.1 on the link port; the headset's TLS bytes pass
// through unchanged. The radio side sits behind the small transport
// interfaces below (BlueZ over D-Bus in the service, fakes in tests).
#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "service/links/carrier_bridge.hpp"
#include "service/links/link_failure.hpp"

namespace ombrel::links {

inline constexpr std::string_view linkServiceUUID = "94CE62E0-9F70-4F80-A008-927272730001";
inline constexpr std::string_view linkRX = "94CE62E0-9F70-4F80-A008-927272730002";
inline constexpr std::string_view linkTX = "94CE62E0-9F70-4F80-A008-927272730003";
inline constexpr std::string_view bleLocalName = "OmbrelLink";
inline constexpr size_t bleNotificationMax = 512;
inline constexpr size_t blePendingLimit = 2097152;
inline constexpr uint8_t attSuccess = 0;
inline constexpr uint8_t attWriteNotPermitted = 3;

// Adapter states as the carrier numbers them in its log lines.
enum class BleState : int { unknown = 0, resetting = 1, unsupported = 2, unauthorized = 3, poweredOff = 4, poweredOn = 5 };

struct BleCharacteristic {
  std::string uuid;
  bool write = false;   // write with response, writeable
  bool notify = false;  // notify, no permissions
};
struct BleService {
  std::string uuid;
  bool primary = true;
  std::vector<BleCharacteristic> characteristics;  // RX first, then TX
};
struct BleAdvertisement {
  std::vector<std::string> serviceUUIDs;
  std::string localName;
};
struct BleWriteRequest {
  uint64_t id = 0;  // the transport's handle for the response
  std::string central;
  std::string characteristic;
  size_t offset = 0;
  std::optional<std::vector<uint8_t>> value;
};

// The peripheral side of the radio. Events reach the delegate on the queue
// given to the factory.
class BlePeripheral {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void stateChanged(BleState state) = 0;
    virtual void serviceAdded(std::optional<std::string> error) = 0;
    virtual void advertisingStarted(std::optional<std::string> error) = 0;
    virtual void subscribed(const std::string& central, const std::string& characteristic) = 0;
    virtual void unsubscribed(const std::string& central, const std::string& characteristic) = 0;
    virtual void writeRequests(const std::vector<BleWriteRequest>& requests) = 0;
    virtual void readyToUpdate() = 0;
  };
  virtual ~BlePeripheral() = default;
  virtual void addService(const BleService& service) = 0;
  virtual void startAdvertising(const BleAdvertisement& advertisement) = 0;
  // The central's maximum update value length.
  virtual size_t maximumUpdateLength(const std::string& central) = 0;
  // Sends a notification to exactly one central; false when the send queue is full.
  virtual bool updateValue(const std::string& characteristic, std::span<const uint8_t> value,
                           const std::string& central) = 0;
  virtual void respond(const BleWriteRequest& request, uint8_t result) = 0;
};
using BlePeripheralFactory =
    std::function<std::unique_ptr<BlePeripheral>(BlePeripheral::Delegate& delegate, platform::SerialQueue queue)>;

class BLECarrier : public BlePeripheral::Delegate, public std::enable_shared_from_this<BLECarrier> {
 public:
  static std::shared_ptr<BLECarrier> create(uint16_t port, BlePeripheralFactory factory,
                                            CarrierBridge::Limits limits = {});
  // Logs the permission status, then makes the peripheral. `onReady` runs
  // once on `readyExecutor` after advertising first started.
  void start(std::function<void()> onReady, int authorization = 3,
             boost::asio::any_io_executor readyExecutor = platform::mainLoop().get_executor());

  static const BleAdvertisement& advertisementData();
  platform::SerialQueue queue() const { return queue_; }
  // For tests: runs on the carrier's queue and waits.
  size_t pendingSize();
  std::optional<std::string> linkedCentral();

  void stateChanged(BleState state) override;
  void serviceAdded(std::optional<std::string> error) override;
  void advertisingStarted(std::optional<std::string> error) override;
  void subscribed(const std::string& central, const std::string& characteristic) override;
  void unsubscribed(const std::string& central, const std::string& characteristic) override;
  void writeRequests(const std::vector<BleWriteRequest>& requests) override;
  void readyToUpdate() override;

 private:
  BLECarrier(uint16_t port, BlePeripheralFactory factory, CarrierBridge::Limits limits);
  void flush();
  void dropLink();
  template <typename Result>
  Result onQueue(std::function<Result()> work);

  std::unique_ptr<BlePeripheral> manager_;
  uint16_t port_;
  platform::SerialQueue queue_;
  BlePeripheralFactory factory_;
  CarrierBridge::Limits limits_;
  std::optional<std::string> central_;
  std::shared_ptr<CarrierBridge> bridge_;
  bool haveTx_ = false;
  std::vector<uint8_t> pending_;
  std::function<void()> onReady_;
  boost::asio::any_io_executor readyExecutor_;
};

// ---------------------------------------------------------------------------
// Bluetooth Classic

// The 16 bytes of a UUID text: hyphens removed, each pair read as one hex
// byte; a pair that is not hexadecimal is skipped.
std::vector<uint8_t> hexBytes(std::string_view text);

// The serial service's record: the link service UUID as service class,
// L2CAP then RFCOMM on `channel`, the public browse group, the service name.
struct ClassicServiceRecord {
  std::vector<uint8_t> serviceClass;  // 16 bytes
  uint8_t channel = 7;
  std::string name = "Ombrel Secure Link";
  bool persistent = false;
  // The record as BlueZ's SDP XML.
  std::string xml() const;
};

class RfcommChannel {
 public:
  virtual ~RfcommChannel() = default;
  virtual size_t mtu() = 0;
  // Blocks until the bytes are written; false on failure.
  virtual bool writeSync(std::span<const uint8_t> bytes) = 0;
  virtual void closeChannel() = 0;
};

// The RFCOMM side of the radio. Events reach the delegate on the carrier's
// executor.
class RfcommService {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void opened(std::shared_ptr<RfcommChannel> channel) = 0;
    virtual void channelData(RfcommChannel* channel, std::span<const uint8_t> bytes) = 0;
    virtual void channelClosed(RfcommChannel* channel) = 0;
  };
  virtual ~RfcommService() = default;
  // Publishes the record; false when it cannot be published.
  virtual bool publish(const ClassicServiceRecord& record) = 0;
  // The channel actually assigned, when it can be read.
  virtual std::optional<uint8_t> channelId() = 0;
  // Registers for incoming channels on the channel id; false on failure.
  virtual bool registerForOpens(uint8_t channel, Delegate& delegate) = 0;
  virtual void removeRecord() = 0;
  virtual void unregister() = 0;
};

class ClassicCarrier : public RfcommService::Delegate, public std::enable_shared_from_this<ClassicCarrier> {
 public:
  static constexpr size_t maxChannels = 4;
  // All carrier state lives on `executor` (the main loop in the service).
  static std::shared_ptr<ClassicCarrier> create(uint16_t port, std::unique_ptr<RfcommService> service,
                                                boost::asio::any_io_executor executor);
  ~ClassicCarrier() override;
  // Throws LinkFailure.
  void publish();

  void opened(std::shared_ptr<RfcommChannel> channel) override;
  void channelData(RfcommChannel* channel, std::span<const uint8_t> bytes) override;
  void channelClosed(RfcommChannel* channel) override;

  size_t channelCount() const { return channels_.size(); }
  bool published() const { return record_; }

 private:
  ClassicCarrier(uint16_t port, std::unique_ptr<RfcommService> service, boost::asio::any_io_executor executor);
  struct Entry {
    std::shared_ptr<RfcommChannel> channel;
    std::shared_ptr<CarrierBridge> bridge;
  };
  std::unique_ptr<RfcommService> service_;
  bool record_ = false;
  bool notification_ = false;
  std::map<RfcommChannel*, Entry> channels_;
  uint16_t port_;
  boost::asio::any_io_executor executor_;
};

}  // namespace ombrel::links
