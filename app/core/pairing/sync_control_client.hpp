#pragma once
// The app's client of the terminal sync service's control socket: one JSON
// request line out, one reply line back, one connection per request.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ombrel_desktop::tmux_sync {

class Client {
 public:
  explicit Client(std::filesystem::path socket) : socket_(std::move(socket)) {}

  // The whole reply when its "ok" is true; else the error text. The exchange
  // is limited to 3 seconds.
  std::variant<nlohmann::json, std::string> request(const nlohmann::json& request) const;

  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
};

// The pairing block of the status record, from a status reply or its failure.
nlohmann::ordered_json pairingRecord(const std::variant<nlohmann::json, std::string>& status);

}  // namespace ombrel_desktop::tmux_sync
