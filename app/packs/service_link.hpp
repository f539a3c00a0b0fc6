#pragma once
// What the pack manager needs of the app's connection to the service: whether
// a headset is connected, sending one pack as a whole transfer, and the pack
// status reports that come back.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ombrel_desktop::packs {

// One pack status report of the service, or the end of the connection.
struct PackEvent {
  bool disconnected = false;
  nlohmann::json body;  // the report, when not `disconnected`

  static PackEvent lost() { return PackEvent{true, nullptr}; }
  static PackEvent report(nlohmann::json body) { return PackEvent{false, std::move(body)}; }
};

class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // A headset is connected to the service.
  virtual bool quest_connected() = 0;
  // Writes the whole transfer; the error text when it could not.
  virtual std::optional<std::string> send_pack(uint32_t transfer, const std::string& name,
                                               std::span<const uint8_t> bytes, const std::string& sha256) = 0;
  // Registers the one receiver of pack events (replacing an earlier one).
  virtual void subscribe_packs(std::function<void(PackEvent)> receiver) = 0;
};

}  // namespace ombrel_desktop::packs
