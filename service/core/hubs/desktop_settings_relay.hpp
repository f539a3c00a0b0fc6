#pragma once
// Carries a headset's desktop-settings requests to the desktop app under a
// relay id of their own, routes the answers back under the headset's id,
// answers for the desktop app when it is busy, slow or gone, and tells the
// participating headsets whether the desktop app is there.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "service/core/frame.hpp"

namespace ombrel::service {

class Client;

class DesktopSettingsRelay : public std::enable_shared_from_this<DesktopSettingsRelay> {
 public:
  static constexpr size_t kMaxPending = 32;
  static constexpr size_t kMaxBody = 4096;

  static DesktopSettingsRelay& shared();
  static std::shared_ptr<DesktopSettingsRelay> make(std::chrono::milliseconds expiry = std::chrono::seconds(7));

  void addApp(const std::shared_ptr<Client>& client);
  void addHeadset(const std::shared_ptr<Client>& client);
  bool isAvailable(const std::shared_ptr<Client>& to);
  void forward(const Frame& frame, const std::shared_ptr<Client>& from);
  void complete(const Frame& frame, const std::shared_ptr<Client>& from);
  void remove(const std::shared_ptr<Client>& client);

  // For tests: the last relay id handed out.
  void setSequence(uint32_t value);
  size_t pendingCount();

 private:
  explicit DesktopSettingsRelay(std::chrono::milliseconds expiry) : expiry_(expiry) {}
  struct Pending {
    std::shared_ptr<Client> headset;
    uint32_t request;
  };
  void expire(uint32_t relayId);
  void disconnectPending();  // caller holds lock_
  static void reply(const std::shared_ptr<Client>& headset, uint32_t id, const char* error);

  std::chrono::milliseconds expiry_;
  std::mutex lock_;
  std::shared_ptr<Client> app_;
  std::map<const Client*, std::shared_ptr<Client>> headsets_;
  std::map<uint32_t, Pending> pending_;
  uint32_t sequence_ = 0;
};

}  // namespace ombrel::service
