#pragma once
// Relays cast signalling between the headsets that announce casting and the
// desktop app's viewing sessions, and passes cast video on. It reads only the
// routing fields (type, session, on, name, ghost); the rest passes through.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace ombrel::service {

class Client;

class CastHub {
 public:
  static constexpr size_t kMinVideo = 26;

  static CastHub& shared();
  CastHub() = default;

  void addApp(const std::shared_ptr<Client>& client);
  void headset(const std::shared_ptr<Client>& client, const nlohmann::json& event);
  void app(const std::shared_ptr<Client>& client, nlohmann::json request);
  void video(const std::shared_ptr<Client>& client, std::span<const uint8_t> body);
  void remove(const std::shared_ptr<Client>& client);

  // Control and format characters removed, blanks trimmed, at most 40 characters.
  static std::optional<std::string> clean(const std::optional<std::string>& name);
  // The computer's name as the headset is told it ("Computer" when there is none).
  static const std::string& computerName();

 private:
  struct Headset {
    std::shared_ptr<Client> client;
    std::string name;
    bool on = false;
    int64_t since = 0;
  };
  struct App {
    std::shared_ptr<Client> client;
    std::optional<std::string> session;
    const Client* ghostHeadset = nullptr;
  };
  struct Outgoing {
    std::shared_ptr<Client> client;
    bool request;  // castRequest, else castEvent
    nlohmann::json body;
  };

  // All of these: caller holds lock_.
  const Client* watched() const;
  nlohmann::json peer() const;
  const Client* target(const App& app) const;
  bool registeredOn(const Client* headset) const;
  void changeHeadsets(const std::function<void()>& mutation, std::vector<Outgoing>& out);
  static void flush(std::vector<Outgoing>& out);

  std::mutex lock_;
  std::map<const Client*, Headset> headsets_;
  std::map<const Client*, App> apps_;
  int64_t turns_ = 0;
};

}  // namespace ombrel::service
