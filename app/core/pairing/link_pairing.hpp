#pragma once
// Link pairing approval. The app opens a pairing window by writing
// "link-pairing.json" (a six-digit code and its expiry) into the link
// directory; the service counts wrong codes in that file, removes it on
// success or lock-out and says which in its log. Internet requests wait in
// "link-pairing-pending.json" until the user confirms the number the headset
// shows, which writes "link-pairing-approved.json".
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/core/supervisor/app_log.hpp"

namespace ombrel_desktop::link_pairing {

// "--link-directory <dir>" when given, else "link" in the app's data folder.
std::filesystem::path link_directory(const std::vector<std::string>& args);

// Owner-only JSON file (compact, sorted keys) through a temporary file, fsync
// and a rename; folders created 0700.
std::error_code write_private(const std::filesystem::path& directory, const std::string& name,
                              const nlohmann::json& value);

struct Window {
  std::string code;
  uint64_t expires = 0;
  uint64_t attempts = 0;
};

// The window file, or nullopt when it is missing, not JSON, or lacks a text
// "code" or a numeric "expires".
std::optional<Window> read(const std::filesystem::path& directory);

// Removes the window file only while it still holds this code and expiry.
void remove_if_same(const std::filesystem::path& directory, const std::string& code, uint64_t expires);

// The code for a random value: nullopt for values that would bias the
// digits (4,294,000,000 and above), else six digits with leading zeros.
std::optional<std::string> code_from(uint32_t random);

// Constant-time equality of two texts (the time depends on the lengths only).
bool same_text(std::string_view a, std::string_view b);

// {"state": "idle" | "open" | "paired" | "expired" | "locked", ...}
using View = nlohmann::ordered_json;

class Pairing {
 public:
  struct Clock {
    std::function<int64_t()> unix_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::optional<uint32_t>(std::string&)> random;  // error text on failure
  };
  static Clock system_clock();

  Pairing(std::filesystem::path directory, std::shared_ptr<service::Log> log, Clock clock = system_clock());

  // Opens a new window (replacing an open one): View or error text.
  std::pair<std::optional<View>, std::string> start();
  View status();
  std::pair<std::optional<View>, std::string> approve(const std::string& verification);
  void cancel();

  const std::filesystem::path& directory() const { return directory_; }

  // How long the window stays open.
  static constexpr uint64_t kWindowSeconds = 300;
  // How long a missing window file is taken for the service replacing it.
  static constexpr std::chrono::milliseconds kMissingGrace{800};

 private:
  struct Active {
    std::string code;
    uint64_t expires = 0;
    uint64_t wrong_codes = 0;
    std::optional<std::chrono::steady_clock::time_point> file_missing_since;
    uint64_t log_position = 0;
  };
  std::optional<nlohmann::json> pending_locked(uint64_t now) const;
  uint64_t now_seconds() const;

  std::filesystem::path directory_;
  std::shared_ptr<service::Log> log_;
  Clock clock_;
  std::mutex lock_;
  std::optional<Active> active_;
};

}  // namespace ombrel_desktop::link_pairing
