#include "desktop_settings_relay.hpp"

#include "platform/runtime.hpp"
#include "service/core/client.hpp"

namespace ombrel::service {

namespace {
const char* kNotConnected = "Connect to Ombrel Desktop to change this setting.";
const char* kBusy = "The computer is busy. Try again.";
const char* kTooSlow = "The computer took too long to respond. Try again.";
const char* kDisconnected = "Ombrel Desktop disconnected.";
}  // namespace

DesktopSettingsRelay& DesktopSettingsRelay::shared() {
  static auto* relay = new std::shared_ptr<DesktopSettingsRelay>(make());
  return **relay;
}

std::shared_ptr<DesktopSettingsRelay> DesktopSettingsRelay::make(std::chrono::milliseconds expiry) {
  return std::shared_ptr<DesktopSettingsRelay>(new DesktopSettingsRelay(expiry));
}

void DesktopSettingsRelay::reply(const std::shared_ptr<Client>& headset, uint32_t id, const char* error) {
  headset->send(Kind::desktopSettingsReply, id, jsonBody({{"error", error}}));
}

void DesktopSettingsRelay::addHeadset(const std::shared_ptr<Client>& client) {
  std::lock_guard guard(lock_);
  if (client->isClosed()) return;  // a frame handled after the close
  headsets_[client.get()] = client;
  client->send(Kind::desktopSettingsAvailability, 0, jsonBody({{"connected", app_ != nullptr}}));
}

void DesktopSettingsRelay::addApp(const std::shared_ptr<Client>& client) {
  std::lock_guard guard(lock_);
  if (client->isClosed()) return;  // a frame handled after the close
  disconnectPending();
  app_ = client;
  Bytes body = jsonBody({{"connected", true}});
  for (auto& [key, headset] : headsets_) headset->send(Kind::desktopSettingsAvailability, 0, body);
}

bool DesktopSettingsRelay::isAvailable(const std::shared_ptr<Client>& to) {
  std::lock_guard guard(lock_);
  return app_ && to && headsets_.count(to.get()) > 0;
}

void DesktopSettingsRelay::forward(const Frame& frame, const std::shared_ptr<Client>& from) {
  std::lock_guard guard(lock_);
  if (!headsets_.count(from.get()) || !app_) {
    reply(from, frame.id, kNotConnected);
    return;
  }
  if (frame.body.size() > kMaxBody || pending_.size() >= kMaxPending) {
    reply(from, frame.id, kBusy);
    return;
  }
  uint32_t relayId;
  do {
    relayId = ++sequence_;  // wraps from 4,294,967,295 to 0, which is skipped
  } while (relayId == 0 || pending_.count(relayId));
  pending_[relayId] = Pending{from, frame.id};
  app_->send(Kind::desktopSettingsRequest, relayId, frame.body);
  std::weak_ptr<DesktopSettingsRelay> weak = weak_from_this();
  platform::runAfter(std::chrono::duration<double>(expiry_).count(), [weak, relayId] {
    if (auto self = weak.lock()) self->expire(relayId);
  });
}

void DesktopSettingsRelay::complete(const Frame& frame, const std::shared_ptr<Client>& from) {
  std::lock_guard guard(lock_);
  if (!app_ || app_ != from) return;
  auto found = pending_.find(frame.id);
  if (found == pending_.end()) return;
  Pending waiting = std::move(found->second);
  pending_.erase(found);
  waiting.headset->send(Kind::desktopSettingsReply, waiting.request, frame.body);
}

void DesktopSettingsRelay::expire(uint32_t relayId) {
  std::lock_guard guard(lock_);
  auto found = pending_.find(relayId);
  if (found == pending_.end()) return;
  Pending waiting = std::move(found->second);
  pending_.erase(found);
  reply(waiting.headset, waiting.request, kTooSlow);
}

void DesktopSettingsRelay::remove(const std::shared_ptr<Client>& client) {
  std::lock_guard guard(lock_);
  headsets_.erase(client.get());
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.headset == client; });
  if (app_ && app_ == client) {
    app_.reset();
    disconnectPending();
    Bytes body = jsonBody({{"connected", false}});
    for (auto& [key, headset] : headsets_) headset->send(Kind::desktopSettingsAvailability, 0, body);
  }
}

void DesktopSettingsRelay::disconnectPending() {
  for (auto& [id, waiting] : pending_) reply(waiting.headset, waiting.request, kDisconnected);
  pending_.clear();
}

void DesktopSettingsRelay::setSequence(uint32_t value) {
  std::lock_guard guard(lock_);
  sequence_ = value;
}

size_t DesktopSettingsRelay::pendingCount() {
  std::lock_guard guard(lock_);
  return pending_.size();
}

}  // namespace ombrel::service
