#include "settings_hub.hpp"

#include <atomic>
#include <vector>

#include "common/json_reading.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "service/core/client.hpp"

namespace ombrel::service {

namespace {
// The hub of this process. A hub given up by `renewShared` is kept: a caller
// of that moment may still hold it.
std::atomic<SettingsHub*>& sharedHub() {
  static std::atomic<SettingsHub*> hub{new SettingsHub()};
  return hub;
}
}  // namespace

SettingsHub& SettingsHub::shared() { return *sharedHub().load(); }

void SettingsHub::renewShared() { sharedHub().store(new SettingsHub()); }

std::filesystem::path SettingsHub::defaultFile() {
  if (auto path = environment("OMBREL_SETTINGS_FILE")) return *path;
  return applicationSupportDirectory() / "quest-settings.json";
}

SettingsHub::SettingsHub(std::optional<std::filesystem::path> file) : file_(file ? *file : defaultFile()) {
  // Writes cut short by a crash leave their temporary files beside the file.
  removeStaleTemporaries(file_);
  load();
}

nlohmann::json SettingsHub::currentEdits(nlohmann::json values) {
  if (!values.is_object()) return nlohmann::json::object();
  values.erase("wit_ai_token");
  auto recognizer = values.find("speech_recognizer");
  if (recognizer != values.end() && recognizer->is_string() && *recognizer == "quest-builtin") *recognizer = "quest-local";
  return values;
}

void SettingsHub::load() {
  std::string text;
  if (readFile(file_, text)) return;
  auto read = readJsonObject(text);
  if (!read) return;
  auto& parsed = *read;
  if (auto s = parsed.find("state"); s != parsed.end() && s->is_object()) state_ = *s;
  if (auto p = parsed.find("pending"); p != parsed.end() && p->is_object()) pending_ = currentEdits(*p);
}

void SettingsHub::save() {
  nlohmann::json document = {{"pending", pending_}};
  if (state_) document["state"] = *state_;
  std::string text;
  try {
    text = document.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The settings may carry account tokens of the headset: owner-only.
  writePrivate(file_, text);
}

nlohmann::json SettingsHub::snapshotLocked() {
  nlohmann::json snapshot = state_ ? *state_ : nlohmann::json::object();
  snapshot["connected"] = !openHeadsetsLocked().empty();
  snapshot["pending"] = pending_;
  return snapshot;
}

nlohmann::json SettingsHub::snapshot() {
  std::lock_guard guard(lock_);
  return snapshotLocked();
}

namespace {
std::vector<std::shared_ptr<Client>> values(const std::map<const Client*, std::shared_ptr<Client>>& map) {
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(map.size());
  for (auto& [key, client] : map) out.push_back(client);
  return out;
}
}  // namespace

std::vector<std::shared_ptr<Client>> SettingsHub::openHeadsetsLocked() const {
  // A client that has closed leaves the hub through its close; until then it
  // is no target and does not count as connected.
  std::vector<std::shared_ptr<Client>> out;
  for (auto& [key, client] : headsets_)
    if (!client->isClosed()) out.push_back(client);
  return out;
}

bool SettingsHub::isObserver(const std::shared_ptr<Client>& client) {
  std::lock_guard guard(lock_);
  return client && observers_.count(client.get()) > 0;
}

void SettingsHub::addObserver(const std::shared_ptr<Client>& client) {
  Bytes body;
  {
    std::lock_guard guard(lock_);
    if (client->isClosed()) return;  // a frame handled after the close
    observers_[client.get()] = client;
    body = jsonBody(snapshotLocked());
  }
  client->send(Kind::settingsState, 0, body);
}

void SettingsHub::headset(const std::shared_ptr<Client>& client, nlohmann::json state) {
  nlohmann::json taken;
  Bytes body;
  std::vector<std::shared_ptr<Client>> observers;
  {
    std::lock_guard guard(lock_);
    if (client->isClosed()) return;  // a frame handled after the close
    headsets_[client.get()] = client;
    latest_ = client.get();
    state_ = std::move(state);
    taken = std::move(pending_);
    pending_ = nlohmann::json::object();
    save();
    body = jsonBody(snapshotLocked());
    observers = values(observers_);
  }
  if (taken.is_object() && !taken.empty()) client->send(Kind::settingsSet, 0, jsonBody({{"values", taken}}));
  for (auto& observer : observers) observer->send(Kind::settingsState, 0, body);
}

std::optional<std::string> SettingsHub::set(const nlohmann::json& values_, const std::shared_ptr<Client>& from) {
  nlohmann::json edits = currentEdits(values_);
  std::vector<std::shared_ptr<Client>> targets;
  std::optional<Bytes> body;
  std::vector<std::shared_ptr<Client>> observers;
  {
    std::lock_guard guard(lock_);
    if (!from || !observers_.count(from.get())) return "Only Ombrel Desktop can change the Quest's settings";
    targets = openHeadsetsLocked();
    if (targets.empty()) {
      for (auto& [key, value] : edits.items()) pending_[key] = value;
      save();
      body = jsonBody(snapshotLocked());
      observers = values(observers_);
    }
  }
  if (!edits.empty()) {
    Bytes message = jsonBody({{"values", edits}});
    for (auto& target : targets) target->send(Kind::settingsSet, 0, message);
  }
  if (body)
    for (auto& observer : observers) observer->send(Kind::settingsState, 0, *body);
  return std::nullopt;
}

std::optional<std::string> SettingsHub::action(const std::string& action, const std::shared_ptr<Client>& from) {
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::lock_guard guard(lock_);
    if (!from || !observers_.count(from.get())) return "Only Ombrel Desktop can run Quest actions";
    targets = openHeadsetsLocked();
    if (action == "pick_background_media" && !targets.empty()) {
      auto latest = latest_ ? headsets_.find(latest_) : headsets_.end();
      if (latest != headsets_.end() && !latest->second->isClosed())
        targets = {latest->second};
      else
        targets.resize(1);
    }
  }
  if (targets.empty()) return "Connect the Quest to do this";
  Bytes message = jsonBody({{"action", action}});
  for (auto& target : targets) target->send(Kind::settingsAction, 0, message);
  return std::nullopt;
}

void SettingsHub::remove(const std::shared_ptr<Client>& client) {
  std::optional<Bytes> body;
  std::vector<std::shared_ptr<Client>> observers;
  {
    std::lock_guard guard(lock_);
    observers_.erase(client.get());
    if (latest_ == client.get()) latest_ = nullptr;
    bool wasHeadset = headsets_.erase(client.get()) > 0;
    if (wasHeadset && headsets_.empty()) {
      body = jsonBody(snapshotLocked());
      observers = values(observers_);
    }
  }
  if (body)
    for (auto& observer : observers) observer->send(Kind::settingsState, 0, *body);
}

std::shared_ptr<Client> SettingsHub::latestHeadset() {
  std::lock_guard guard(lock_);
  if (latest_) {
    auto found = headsets_.find(latest_);
    if (found != headsets_.end() && !found->second->isClosed()) return found->second;
  }
  auto open = openHeadsetsLocked();
  return open.empty() ? nullptr : open.front();
}

}  // namespace ombrel::service
