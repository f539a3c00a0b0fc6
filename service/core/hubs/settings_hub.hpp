#pragma once
// The headset settings hub: keeps the last settings report of the headsets,
// hands the desktop app snapshots, passes its edits and actions on, and holds
// edits made while no headset is there (saved in quest-settings.json). Its
// observers are the desktop-app connections: the desktop-app role test.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ombrel::service {

class Client;

class SettingsHub {
 public:
  static SettingsHub& shared();
  // For tests that start one main server after another in a process: a new
  // shared hub, with the file $OMBREL_SETTINGS_FILE names now.
  static void renewShared();

  // `file` absent: $OMBREL_SETTINGS_FILE, else quest-settings.json in the
  // application support folder. Loads the file.
  explicit SettingsHub(std::optional<std::filesystem::path> file = std::nullopt);

  static std::filesystem::path defaultFile();

  bool isObserver(const std::shared_ptr<Client>& client);
  void addObserver(const std::shared_ptr<Client>& client);
  void headset(const std::shared_ptr<Client>& client, nlohmann::json state);
  std::optional<std::string> set(const nlohmann::json& values, const std::shared_ptr<Client>& from);
  std::optional<std::string> action(const std::string& action, const std::shared_ptr<Client>& from);
  void remove(const std::shared_ptr<Client>& client);
  std::shared_ptr<Client> latestHeadset();

  // Drops "wit_ai_token" and turns the recognizer "quest-builtin" into "quest-local".
  static nlohmann::json currentEdits(nlohmann::json values);

  const std::filesystem::path& file() const { return file_; }
  // The snapshot the desktop app would receive now.
  nlohmann::json snapshot();

 private:
  void load();
  void save();                     // caller holds lock_
  nlohmann::json snapshotLocked();  // caller holds lock_
  std::vector<std::shared_ptr<Client>> openHeadsetsLocked() const;  // caller holds lock_

  std::mutex lock_;
  std::filesystem::path file_;
  std::optional<nlohmann::json> state_;
  nlohmann::json pending_ = nlohmann::json::object();
  std::map<const Client*, std::shared_ptr<Client>> headsets_;
  const Client* latest_ = nullptr;
  std::map<const Client*, std::shared_ptr<Client>> observers_;
};

}  // namespace ombrel::service
