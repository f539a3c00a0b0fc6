#include "service/links/bluetooth_carriers.hpp"

#include <future>

#include "common/log.hpp"

namespace ombrel::links {

namespace asio = boost::asio;

std::shared_ptr<BLECarrier> BLECarrier::create(uint16_t port, BlePeripheralFactory factory, CarrierBridge::Limits limits) {
  return std::shared_ptr<BLECarrier>(new BLECarrier(port, std::move(factory), limits));
}

BLECarrier::BLECarrier(uint16_t port, BlePeripheralFactory factory, CarrierBridge::Limits limits)
    : port_(port), queue_(platform::makeQueue("ombrel.ble")), factory_(std::move(factory)), limits_(limits) {}

const BleAdvertisement& BLECarrier::advertisementData() {
  static const BleAdvertisement data{{std::string(linkServiceUUID)}, std::string(bleLocalName)};
  return data;
}

template <typename Result>
Result BLECarrier::onQueue(std::function<Result()> work) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  asio::post(queue_, [&] { promise.set_value(work()); });
  return future.get();
}

size_t BLECarrier::pendingSize() {
  return onQueue<size_t>([this] { return pending_.size(); });
}

std::optional<std::string> BLECarrier::linkedCentral() {
  return onQueue<std::optional<std::string>>([this] { return central_; });
}

void BLECarrier::start(std::function<void()> onReady, int authorization, asio::any_io_executor readyExecutor) {
  auto self = shared_from_this();
  asio::post(queue_, [self, onReady = std::move(onReady), authorization, readyExecutor]() mutable {
    self->onReady_ = std::move(onReady);
    self->readyExecutor_ = readyExecutor;
    log("Bluetooth permission status: " + std::to_string(authorization));
    self->manager_ = self->factory_(*self, self->queue_);
  });
}

void BLECarrier::dropLink() {
  if (bridge_) bridge_->close();
  bridge_.reset();
  central_.reset();
  pending_.clear();
}

void BLECarrier::stateChanged(BleState state) {
  if (state == BleState::poweredOn) {
    BleService service{std::string(linkServiceUUID), true,
                       {BleCharacteristic{std::string(linkRX), true, false},
                        BleCharacteristic{std::string(linkTX), false, true}}};
    haveTx_ = true;
    if (manager_) manager_->addService(service);
    return;
  }
  dropLink();
  log("Bluetooth LE unavailable: state " + std::to_string(int(state)));
}

void BLECarrier::serviceAdded(std::optional<std::string> error) {
  if (error) {
    log("BLE publication failed: " + *error);
    return;
  }
  if (manager_) manager_->startAdvertising(advertisementData());
}

void BLECarrier::advertisingStarted(std::optional<std::string> error) {
  if (error) {
    log("Bluetooth LE advertising failed: " + *error);
    return;
  }
  log("Bluetooth LE relay advertising");
  auto ready = std::move(onReady_);
  onReady_ = nullptr;
  if (ready) asio::post(readyExecutor_, std::move(ready));
}

void BLECarrier::subscribed(const std::string& central, const std::string&) {
  if (central_) return;
  central_ = central;
  std::weak_ptr<BLECarrier> weak = shared_from_this();
  std::string linked = central;
  bridge_ = CarrierBridge::create(
      port_,
      [weak](std::vector<uint8_t> bytes) {
        auto self = weak.lock();
        if (!self) return false;
        return self->onQueue<bool>([&]() {
          if (!self->central_ || self->pending_.size() + bytes.size() > blePendingLimit) return false;
          self->pending_.insert(self->pending_.end(), bytes.begin(), bytes.end());
          self->flush();
          return true;
        });
      },
      [weak]() -> int64_t {
        auto self = weak.lock();
        if (!self) return 0;
        return self->onQueue<int64_t>([&]() { return int64_t(self->pending_.size()); });
      },
      [weak, linked] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->queue_, [weak, linked] {
          auto self = weak.lock();
          if (!self || !self->central_ || *self->central_ != linked) return;
          self->bridge_.reset();
          self->central_.reset();
          self->pending_.clear();
        });
      },
      limits_);
}

void BLECarrier::unsubscribed(const std::string& central, const std::string&) {
  if (central_ && *central_ == central) dropLink();
}

void BLECarrier::writeRequests(const std::vector<BleWriteRequest>& requests) {
  for (const auto& request : requests) {
    bool accepted = central_ && *central_ == request.central && request.characteristic == linkRX &&
                    request.offset == 0 && request.value && bridge_;
    if (accepted) bridge_->receive(*request.value);
    if (manager_) manager_->respond(request, accepted ? attSuccess : attWriteNotPermitted);
  }
}

void BLECarrier::readyToUpdate() { flush(); }

void BLECarrier::flush() {
  if (!central_) return;
  while (!pending_.empty()) {
    if (!manager_ || !haveTx_) return;
    size_t size = std::min({pending_.size(), manager_->maximumUpdateLength(*central_), bleNotificationMax});
    if (size == 0) return;
    if (!manager_->updateValue(std::string(linkTX), std::span<const uint8_t>(pending_.data(), size), *central_)) return;
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(size));
  }
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> hexBytes(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits += c;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = value(digits[i]), low = value(digits[i + 1]);
    if (high < 0 || low < 0) continue;
    bytes.push_back(uint8_t(high * 16 + low));
  }
  return bytes;
}

std::string ClassicServiceRecord::xml() const {
  auto hex = [](const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
    }
    return out;
  };
  char channelText[8];
  std::snprintf(channelText, sizeof channelText, "0x%02x", channel);
  std::string escaped;
  for (char c : name) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '"') escaped += "&quot;";
    else escaped += c;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<record>\n"
         "  <attribute id=\"0x0001\"><sequence><uuid value=\"" + hex(serviceClass) + "\" /></sequence></attribute>\n"
         "  <attribute id=\"0x0004\"><sequence>\n"
         "    <sequence><uuid value=\"0x0100\" /></sequence>\n"
         "    <sequence><uuid value=\"0x0003\" /><uint8 value=\"" + channelText + "\" /></sequence>\n"
         "  </sequence></attribute>\n"
         "  <attribute id=\"0x0005\"><sequence><uuid value=\"0x1002\" /></sequence></attribute>\n"
         "  <attribute id=\"0x0100\"><text value=\"" + escaped + "\" /></attribute>\n"
         "</record>\n";
}

std::shared_ptr<ClassicCarrier> ClassicCarrier::create(uint16_t port, std::unique_ptr<RfcommService> service,
                                                       asio::any_io_executor executor) {
  return std::shared_ptr<ClassicCarrier>(new ClassicCarrier(port, std::move(service), executor));
}

ClassicCarrier::ClassicCarrier(uint16_t port, std::unique_ptr<RfcommService> service, asio::any_io_executor executor)
    : service_(std::move(service)), port_(port), executor_(executor) {}

ClassicCarrier::~ClassicCarrier() {
  if (notification_) service_->unregister();
  if (record_) service_->removeRecord();
}

void ClassicCarrier::publish() {
  ClassicServiceRecord record;
  record.serviceClass = hexBytes(linkServiceUUID);
  record.channel = 7;
  if (!service_->publish(record))
    throw LinkFailure("Bluetooth Classic SDP publication failed; check Bluetooth permission and power");
  auto channel = service_->channelId();
  if (!channel) {
    service_->removeRecord();  // a record without a channel serves nobody
    throw LinkFailure("No RFCOMM channel available");
  }
  std::weak_ptr<ClassicCarrier> weak = shared_from_this();
  uint8_t id = *channel;
  asio::post(executor_, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    self->record_ = true;
    if (!self->service_->registerForOpens(id, *self)) {
      self->service_->removeRecord();
      self->record_ = false;
      log("Could not register the Bluetooth Classic receiver");
      return;
    }
    self->notification_ = true;
    log("Bluetooth Classic relay registered on RFCOMM channel " + std::to_string(id));
  });
}

void ClassicCarrier::opened(std::shared_ptr<RfcommChannel> channel) {
  log("Bluetooth Classic carrier opened");
  if (channels_.size() >= maxChannels) {
    channel->closeChannel();
    return;
  }
  std::weak_ptr<RfcommChannel> weakChannel = channel;
  std::weak_ptr<ClassicCarrier> weakCarrier = shared_from_this();
  RfcommChannel* key = channel.get();
  auto executor = executor_;
  auto bridge = CarrierBridge::create(
      port_,
      [weakChannel](std::vector<uint8_t> bytes) {
        auto channel = weakChannel.lock();
        if (!channel) return false;
        size_t offset = 0;
        while (offset < bytes.size()) {
          size_t size = std::min(bytes.size() - offset, channel->mtu());
          if (size == 0) return false;
          if (!channel->writeSync(std::span<const uint8_t>(bytes.data() + offset, size))) return false;
          offset += size;
        }
        return true;
      },
      {},
      [weakChannel, weakCarrier, key, executor] {
        asio::post(executor, [weakChannel, weakCarrier, key] {
          if (auto channel = weakChannel.lock()) channel->closeChannel();
          if (auto carrier = weakCarrier.lock()) carrier->channels_.erase(key);
        });
      });
  channels_[key] = Entry{channel, bridge};
}

void ClassicCarrier::channelData(RfcommChannel* channel, std::span<const uint8_t> bytes) {
  auto entry = channels_.find(channel);
  if (entry != channels_.end()) entry->second.bridge->receive(bytes);
}

void ClassicCarrier::channelClosed(RfcommChannel* channel) {
  auto entry = channels_.find(channel);
  if (entry == channels_.end()) return;
  auto bridge = entry->second.bridge;
  channels_.erase(entry);
  bridge->close();
}

}  // namespace ombrel::links
