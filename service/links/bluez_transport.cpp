// The carriers' radio side on BlueZ over the system D-Bus: a GATT application
// and an LE advertisement for the LE carrier, a serial port profile for the
// Classic carrier. Nothing here is constructed unless Bluetooth is asked for.
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "service/links/bluetooth_startup.hpp"

namespace ombrel::links {

namespace asio = boost::asio;

namespace {

constexpr const char* bluez = "org.bluez";
constexpr const char* appPath = "/dev/brevant/ombrel/link";
constexpr const char* servicePath = "/dev/brevant/ombrel/link/service0";
constexpr const char* rxPath = "/dev/brevant/ombrel/link/service0/rx";
constexpr const char* txPath = "/dev/brevant/ombrel/link/service0/tx";
constexpr const char* advertPath = "/dev/brevant/ombrel/link/advert0";
constexpr const char* profilePath = "/dev/brevant/ombrel/link/profile";
using Options = std::map<std::string, sdbus::Variant>;

std::string adapterPath() {
  const char* name = std::getenv("OMBREL_BLUETOOTH_ADAPTER");
  return std::string("/org/bluez/") + (name && *name ? name : "hci0");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class BlueZPeripheral : public BlePeripheral {
 public:
  BlueZPeripheral(Delegate& delegate, platform::SerialQueue queue)
      : delegate_(delegate), queue_(queue), connection_(sdbus::createSystemBusConnection()) {
    adapter_ = sdbus::createProxy(*connection_, bluez, adapterPath());
    adapter_->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([this](const std::string& interface, const Options& changed, const std::vector<std::string>&) {
          if (interface != "org.bluez.Adapter1") return;
          auto powered = changed.find("Powered");
          if (powered != changed.end()) report(powered->second.get<bool>());
        });
    adapter_->finishRegistration();
    connection_->enterEventLoopAsync();
    bool powered = false;
    try {
      sdbus::Variant value = adapter_->getProperty("Powered").onInterface("org.bluez.Adapter1");
      powered = value.get<bool>();
      report(powered);
    } catch (const sdbus::Error&) {
      post([this] { delegate_.stateChanged(BleState::unsupported); });
    }
  }
  ~BlueZPeripheral() override { connection_->leaveEventLoop(); }

  void addService(const BleService& service) override {
    std::lock_guard guard(lock_);
    objects_.clear();
    auto app = sdbus::createObject(*connection_, appPath);
    app->addObjectManager();
    app->finishRegistration();
    objects_.push_back(std::move(app));

    auto gattService = sdbus::createObject(*connection_, servicePath);
    gattService->registerProperty("UUID").onInterface("org.bluez.GattService1").withGetter([uuid = lower(service.uuid)] {
      return uuid;
    });
    gattService->registerProperty("Primary").onInterface("org.bluez.GattService1").withGetter([primary = service.primary] {
      return primary;
    });
    gattService->finishRegistration();
    objects_.push_back(std::move(gattService));

    for (const auto& characteristic : service.characteristics) {
      const char* path = characteristic.write ? rxPath : txPath;
      auto object = sdbus::createObject(*connection_, path);
      const char* interface = "org.bluez.GattCharacteristic1";
      object->registerProperty("UUID").onInterface(interface).withGetter([uuid = lower(characteristic.uuid)] { return uuid; });
      object->registerProperty("Service").onInterface(interface).withGetter([] { return sdbus::ObjectPath(servicePath); });
      std::vector<std::string> flags;
      if (characteristic.write) flags.push_back("write");
      if (characteristic.notify) flags.push_back("notify");
      object->registerProperty("Flags").onInterface(interface).withGetter([flags] { return flags; });
      if (characteristic.write) {
        std::string uuid = characteristic.uuid;
        object->registerMethod("WriteValue")
            .onInterface(interface)
            .withInputParamNames("value", "options")
            .implementedAs([this, uuid](sdbus::Result<>&& result, std::vector<uint8_t> value, Options options) {
              BleWriteRequest request;
              request.central = central(options);
              request.characteristic = uuid;
              if (auto offset = options.find("offset"); offset != options.end()) request.offset = offset->second.get<uint16_t>();
              if (auto mtu = options.find("mtu"); mtu != options.end()) mtu_ = std::max<int>(20, mtu->second.get<uint16_t>() - 3);
              request.value = std::move(value);
              {
                std::lock_guard guard(lock_);
                request.id = ++nextRequest_;
                pendingWrites_.emplace(request.id, std::move(result));
              }
              post([this, request] { delegate_.writeRequests({request}); });
            });
      }
      if (characteristic.notify) {
        object->registerProperty("Value").onInterface(interface).withGetter([this] {
          std::lock_guard guard(lock_);
          return lastValue_;
        });
        std::string uuid = characteristic.uuid;
        // BlueZ does not name the subscriber; the link's central is the one
        // that last wrote, or this adapter's single subscriber.
        object->registerMethod("StartNotify").onInterface(interface).implementedAs([this, uuid] {
          post([this, uuid] { delegate_.subscribed(subscriber_, uuid); });
        });
        object->registerMethod("StopNotify").onInterface(interface).implementedAs([this, uuid] {
          post([this, uuid] { delegate_.unsubscribed(subscriber_, uuid); });
        });
      }
      object->finishRegistration();
      if (characteristic.notify) tx_ = object.get();
      objects_.push_back(std::move(object));
    }

    adapter_->callMethodAsync("RegisterApplication")
        .onInterface("org.bluez.GattManager1")
        .withArguments(sdbus::ObjectPath(appPath), Options{})
        .uponReplyInvoke([this](const sdbus::Error* error) {
          std::optional<std::string> text;
          if (error) text = error->getMessage();
          post([this, text] { delegate_.serviceAdded(text); });
        });
  }

  void startAdvertising(const BleAdvertisement& advertisement) override {
    std::lock_guard guard(lock_);
    advert_ = sdbus::createObject(*connection_, advertPath);
    const char* interface = "org.bluez.LEAdvertisement1";
    advert_->registerProperty("Type").onInterface(interface).withGetter([] { return std::string("peripheral"); });
    std::vector<std::string> uuids;
    for (auto& uuid : advertisement.serviceUUIDs) uuids.push_back(lower(uuid));
    advert_->registerProperty("ServiceUUIDs").onInterface(interface).withGetter([uuids] { return uuids; });
    advert_->registerProperty("LocalName").onInterface(interface).withGetter([name = advertisement.localName] { return name; });
    advert_->registerMethod("Release").onInterface(interface).implementedAs([] {});
    advert_->finishRegistration();
    auto manager = sdbus::createProxy(*connection_, bluez, adapterPath());
    manager->finishRegistration();
    manager->callMethodAsync("RegisterAdvertisement")
        .onInterface("org.bluez.LEAdvertisingManager1")
        .withArguments(sdbus::ObjectPath(advertPath), Options{})
        .uponReplyInvoke([this](const sdbus::Error* error) {
          std::optional<std::string> text;
          if (error) text = error->getMessage();
          post([this, text] { delegate_.advertisingStarted(text); });
        });
    advertManager_ = std::move(manager);
  }

  size_t maximumUpdateLength(const std::string&) override { return size_t(mtu_.load()); }

  bool updateValue(const std::string&, std::span<const uint8_t> value, const std::string&) override {
    std::lock_guard guard(lock_);
    if (!tx_) return false;
    lastValue_.assign(value.begin(), value.end());
    tx_->emitPropertiesChangedSignal("org.bluez.GattCharacteristic1", {"Value"});
    return true;
  }

  void respond(const BleWriteRequest& request, uint8_t result) override {
    std::lock_guard guard(lock_);
    auto pending = pendingWrites_.find(request.id);
    if (pending == pendingWrites_.end()) return;
    if (result == attSuccess)
      pending->second.returnResults();
    else
      pending->second.returnError(sdbus::Error("org.bluez.Error.NotPermitted", "Write not permitted"));
    pendingWrites_.erase(pending);
  }

 private:
  std::string central(const Options& options) {
    auto device = options.find("device");
    if (device != options.end()) {
      std::string path = device->second.get<sdbus::ObjectPath>();
      if (subscriber_ == "bluez") return subscriber_;  // one subscriber per adapter
      return path;
    }
    return subscriber_;
  }
  void report(bool powered) {
    post([this, powered] { delegate_.stateChanged(powered ? BleState::poweredOn : BleState::poweredOff); });
  }
  void post(std::function<void()> work) { asio::post(queue_, std::move(work)); }

  Delegate& delegate_;
  platform::SerialQueue queue_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> adapter_, advertManager_;
  std::mutex lock_;
  std::vector<std::unique_ptr<sdbus::IObject>> objects_;
  std::unique_ptr<sdbus::IObject> advert_;
  sdbus::IObject* tx_ = nullptr;
  std::vector<uint8_t> lastValue_;
  std::map<uint64_t, sdbus::Result<>> pendingWrites_;
  uint64_t nextRequest_ = 0;
  std::atomic<int> mtu_{20};
  std::string subscriber_ = "bluez";
};

// One RFCOMM connection handed over by BlueZ as a socket.
class BlueZChannel : public RfcommChannel {
 public:
  explicit BlueZChannel(int fd) : fd_(fd) {}
  ~BlueZChannel() override { closeChannel(); }
  size_t mtu() override { return 1008; }  // the default RFCOMM frame size
  bool writeSync(std::span<const uint8_t> bytes) override {
    size_t offset = 0;
    while (offset < bytes.size()) {
      ssize_t n = ::send(fd_.load(), bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      offset += size_t(n);
    }
    return true;
  }
  void closeChannel() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  int fd() const { return fd_.load(); }

 private:
  std::atomic<int> fd_;
};

class BlueZRfcomm : public RfcommService {
 public:
  explicit BlueZRfcomm(asio::any_io_executor executor)
      : executor_(executor), connection_(sdbus::createSystemBusConnection()) {
    connection_->enterEventLoopAsync();
  }
  ~BlueZRfcomm() override {
    connection_->leaveEventLoop();
    for (auto& thread : readers_) thread.detach();
  }

  bool publish(const ClassicServiceRecord& record) override {
    record_ = record;
    profile_ = sdbus::createObject(*connection_, profilePath);
    const char* interface = "org.bluez.Profile1";
    profile_->registerMethod("Release").onInterface(interface).implementedAs([] {});
    profile_->registerMethod("RequestDisconnection").onInterface(interface).implementedAs([](sdbus::ObjectPath) {});
    profile_->registerMethod("NewConnection")
        .onInterface(interface)
        .implementedAs([this](sdbus::ObjectPath, sdbus::UnixFd fd, Options) { accept(fd.release()); });
    profile_->finishRegistration();
    try {
      auto manager = sdbus::createProxy(*connection_, bluez, "/org/bluez");
      manager->finishRegistration();
      Options options;
      options["ServiceRecord"] = sdbus::Variant(record.xml());
      options["Channel"] = sdbus::Variant(uint16_t(record.channel));
      options["Role"] = sdbus::Variant(std::string("server"));
      options["Name"] = sdbus::Variant(record.name);
      options["RequireAuthentication"] = sdbus::Variant(false);
      std::string uuid;
      static const char* digits = "0123456789abcdef";
      for (size_t i = 0; i < record.serviceClass.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
        uuid += digits[record.serviceClass[i] >> 4];
        uuid += digits[record.serviceClass[i] & 15];
      }
      manager->callMethod("RegisterProfile")
          .onInterface("org.bluez.ProfileManager1")
          .withArguments(sdbus::ObjectPath(profilePath), uuid, options);
      manager_ = std::move(manager);
      return true;
    } catch (const sdbus::Error&) {
      profile_.reset();
      return false;
    }
  }
  // BlueZ listens on the channel the profile asked for.
  std::optional<uint8_t> channelId() override {
    if (!record_) return std::nullopt;
    return record_->channel;
  }
  bool registerForOpens(uint8_t, Delegate& delegate) override {
    delegate_ = &delegate;
    return profile_ != nullptr;
  }
  void removeRecord() override {
    if (!manager_) return;
    try {
      manager_->callMethod("UnregisterProfile").onInterface("org.bluez.ProfileManager1").withArguments(sdbus::ObjectPath(profilePath));
    } catch (const sdbus::Error&) {
    }
    manager_.reset();
  }
  void unregister() override { delegate_ = nullptr; }

 private:
  void accept(int fd) {
    auto channel = std::make_shared<BlueZChannel>(fd);
    asio::post(executor_, [this, channel] {
      if (delegate_) delegate_->opened(channel);
    });
    // Incoming bytes are read on a thread of the channel's own and handed to the carrier's executor.
    std::weak_ptr<BlueZChannel> weak = channel;
    readers_.emplace_back([this, weak] {
      std::vector<uint8_t> buffer(4096);
      while (true) {
        auto channel = weak.lock();
        if (!channel || channel->fd() < 0) return;
        int fd = channel->fd();
        channel.reset();
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + n);
        asio::post(executor_, [this, weak, bytes] {
          if (auto channel = weak.lock(); channel && delegate_) delegate_->channelData(channel.get(), bytes);
        });
      }
      asio::post(executor_, [this, weak] {
        if (auto channel = weak.lock(); channel && delegate_) delegate_->channelClosed(channel.get());
      });
    });
  }

  asio::any_io_executor executor_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> profile_;
  std::unique_ptr<sdbus::IProxy> manager_;
  std::optional<ClassicServiceRecord> record_;
  Delegate* delegate_ = nullptr;
  std::vector<std::thread> readers_;
};

std::shared_ptr<BLECarrier>* bleCarrier = nullptr;
std::shared_ptr<ClassicCarrier>* classicCarrier = nullptr;

}  // namespace

BlePeripheralFactory blueZPeripheralFactory() {
  return [](BlePeripheral::Delegate& delegate, platform::SerialQueue queue) -> std::unique_ptr<BlePeripheral> {
    return std::make_unique<BlueZPeripheral>(delegate, queue);
  };
}

std::unique_ptr<RfcommService> makeBlueZRfcommService(asio::any_io_executor executor) {
  return std::make_unique<BlueZRfcomm>(executor);
}

void startBluetooth(uint16_t port) {
  BlePeripheralFactory factory = [](BlePeripheral::Delegate& delegate,
                                    platform::SerialQueue queue) -> std::unique_ptr<BlePeripheral> {
    try {
      return std::make_unique<BlueZPeripheral>(delegate, queue);
    } catch (const sdbus::Error&) {
      asio::post(queue, [&delegate] { delegate.stateChanged(BleState::unsupported); });
      return nullptr;
    }
  };
  bleCarrier = new std::shared_ptr<BLECarrier>(BLECarrier::create(port, factory));
  auto executor = platform::mainLoop().get_executor();
  (*bleCarrier)->start(
      [port, executor] {
        try {
          classicCarrier = new std::shared_ptr<ClassicCarrier>(
              ClassicCarrier::create(port, makeBlueZRfcommService(executor), executor));
          (*classicCarrier)->publish();
        } catch (const std::exception& error) {
          log(error.what());
        }
      },
      3, executor);
}

}  // namespace ombrel::links
