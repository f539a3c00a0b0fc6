#pragma once
// The pairing store: the paired headsets ("devices.json" in the sync state
// directory) and the pairing requests that wait for the desktop app's decision.
// A headset is paired by a token (32 random bytes as 64 hex digits) that it is
// given once; the store keeps only the token's SHA-256.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/sync/oneshot.hpp"
#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::pairing {

struct Device {
  std::string id;            // first 12 characters of token_sha256
  std::string name;          // the headset's device name, "headset" when it sent none
  std::string token_sha256;  // 64 lower-case hex digits
  std::uint64_t paired_at = 0;  // seconds since 1970
  bool operator==(const Device&) const = default;
};

struct PendingInfo {
  std::string name;
  std::string peer;
  std::uint64_t waiting_s = 0;
};

struct Decision {
  bool approved = false;
  std::string token;  // approved only
  Device device;      // approved only
};

using DecisionSender = OneShot<Decision>::Sender;
using DecisionReceiver = OneShot<Decision>::Receiver;

struct Request {
  std::uint64_t id = 0;
  DecisionReceiver decision;
};

// At most this many requests wait at once; more are refused.
inline constexpr std::size_t kMaxPending = 8;

// Texts of refused requests, sent to the headset in its Bye.
inline constexpr std::string_view kCodeAlreadyWaiting = "another headset is already waiting with this pairing code";
inline constexpr std::string_view kTooManyWaiting = "too many headsets are waiting for pairing";

// Exactly six ASCII digits.
bool valid_code(std::string_view code);

// devices.json text: pretty-printed, two-space indentation, keys in the order
// id, name, token_sha256, paired_at; "[]" when empty; no final newline.
std::string serialize(const std::vector<Device>& devices);
// Parses devices.json; the reason when it is not a list of devices.
Outcome<std::vector<Device>> parse(std::string_view text);

// 32 bytes of the system's random source as 64 hex digits.
Outcome<std::string> make_token();

class Pairing {
 public:
  // Reads the file. Missing: no devices. Unreadable or malformed: the file is
  // moved aside (devices.json.malformed-<seconds>), reported on standard
  // error, and the store starts empty; if it cannot be moved aside, saves are
  // refused so that the file is never replaced by a shorter list.
  static std::shared_ptr<Pairing> load(std::filesystem::path path);

  std::optional<Device> verify(std::string_view token);

  // Registers a request. Refused (text for the headset) when a request with
  // the same code already waits or kMaxPending requests wait.
  Outcome<Request> request(boost::asio::any_io_executor executor, std::string code, std::string name, std::string peer);

  Outcome<Device> approve(std::string_view code);
  std::size_t reject_all();
  Outcome<Device> revoke(std::string_view key);
  void cancel(std::uint64_t id);

  std::vector<Device> devices();
  std::vector<PendingInfo> pending();

  // Where a malformed file was kept, when it was.
  std::optional<std::filesystem::path> kept_aside();
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Pending {
    DecisionSender sender;
    std::string code, name, peer;
    std::chrono::steady_clock::time_point since;
    std::uint64_t id = 0;
  };

  explicit Pairing(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> save_locked();

  std::filesystem::path path_;
  std::mutex lock_;
  std::vector<Device> devices_;
  std::vector<Pending> pending_;
  std::uint64_t next_id_ = 1;
  std::optional<std::filesystem::path> kept_aside_;
  std::optional<std::string> save_blocked_;
};

}  // namespace ombrel_tmux_sync::pairing
