#pragma once
// Terminal pairing approval through the terminal sync service's control
// socket: one JSON request line out, one reply line back, one connection per
// request.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace ombrel_desktop::tmux_sync {

// The reply object, or the failure text.
struct Result {
  std::optional<nlohmann::json> reply;
  std::string error;
  bool ok() const { return reply.has_value(); }
};

class Client {
 public:
  explicit Client(std::filesystem::path socket, std::chrono::milliseconds limit = std::chrono::seconds(3))
      : socket_(std::move(socket)), limit_(limit) {}
  // One exchange: the reply when its "ok" is true; else its "error" text,
  // "The terminal request failed.", the connection failure, or "Tmux sync did
  // not respond." when the whole exchange took longer than the limit.
  Result request(const nlohmann::json& request) const;
  const std::filesystem::path& path() const { return socket_; }

 private:
  std::filesystem::path socket_;
  std::chrono::milliseconds limit_;
};

// The pairing block of the app's status record, from a status exchange.
nlohmann::ordered_json pairing_record(const Result& status);

}  // namespace ombrel_desktop::tmux_sync

namespace ombrel_desktop::macos {

// The command's reply text on success, or its error text.
struct CommandText {
  std::string text;
  bool ok = false;
};

// Each fails with "The terminal listener is disabled." without a client.
CommandText approve_pairing(const tmux_sync::Client* client, const std::string& code);
CommandText reject_pairing(const tmux_sync::Client* client);
CommandText unpair_headset(const tmux_sync::Client* client, const std::string& id);

// One round of the pairing watch: asks for the number of waiting headsets
// (0 when the request fails), calls `set_waiting` when it differs from
// `last` and `open_status` when it grew; gives the new count.
uint64_t watch_step(const tmux_sync::Client& client, uint64_t last, const std::function<void(uint64_t)>& set_waiting,
                    const std::function<void()>& open_status);

}  // namespace ombrel_desktop::macos
