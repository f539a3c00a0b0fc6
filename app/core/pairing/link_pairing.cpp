#include "app/core/pairing/link_pairing.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/thread_name.hpp"
#include "common/json_reading.hpp"

namespace ombrel_desktop::link_pairing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kWindowFile = "link-pairing.json";
constexpr const char* kPendingFile = "link-pairing-pending.json";
constexpr const char* kApprovedFile = "link-pairing-approved.json";
constexpr const char* kMainService = "ombrel-desktop-service";

std::optional<json> read_json(const fs::path& path) {
  std::string text;
  if (ombrel::readFile(path, text)) return std::nullopt;
  return ombrel::readJson(text);
}

bool six_digits(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "expires" as a JSON number equal to `expires`.
bool same_expiry(const json& value, uint64_t expires) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() == expires;
  if (value.is_number_integer()) return value.get<int64_t>() >= 0 && uint64_t(value.get<int64_t>()) == expires;
  if (value.is_number_float()) return value.get<double>() == double(expires);
  return false;
}

}  // namespace

fs::path link_directory(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--link-directory") return args[i + 1];
  return ombrel::applicationSupportDirectory() / "link";
}

std::error_code write_private(const fs::path& directory, const std::string& name, const json& value) {
  return ombrel::writePrivate(directory / name, value.dump());
}

std::optional<Window> read(const fs::path& directory) {
  auto value = read_json(directory / kWindowFile);
  if (!value || !value->is_object()) return std::nullopt;
  auto code = value->find("code");
  auto expires = value->find("expires");
  if (code == value->end() || !code->is_string() || expires == value->end() || !expires->is_number())
    return std::nullopt;
  Window window;
  window.code = code->get<std::string>();
  if (expires->is_number_unsigned()) {
    window.expires = expires->get<uint64_t>();
  } else if (expires->is_number_integer()) {
    window.expires = expires->get<int64_t>() < 0 ? 0 : uint64_t(expires->get<int64_t>());
  } else {
    double seconds = std::trunc(expires->get<double>());
    window.expires = seconds <= 0 ? 0 : seconds >= 1.8e19 ? UINT64_MAX : uint64_t(seconds);
  }
  auto attempts = value->find("attempts");
  if (attempts != value->end() && attempts->is_number_unsigned()) window.attempts = attempts->get<uint64_t>();
  else if (attempts != value->end() && attempts->is_number_integer() && attempts->get<int64_t>() >= 0)
    window.attempts = uint64_t(attempts->get<int64_t>());
  return window;
}

void remove_if_same(const fs::path& directory, const std::string& code, uint64_t expires) {
  auto window = read(directory);
  if (!window || window->code != code || window->expires != expires) return;
  std::error_code ignored;
  fs::remove(directory / kWindowFile, ignored);
}

std::optional<std::string> code_from(uint32_t random) {
  if (random >= 4'294'000'000u) return std::nullopt;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", unsigned(random % 1'000'000u));
  return std::string(digits);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

Pairing::Clock Pairing::system_clock() {
  Clock clock;
  clock.unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  clock.monotonic = [] { return std::chrono::steady_clock::now(); };
  clock.random = [](std::string& error) -> std::optional<uint32_t> {
    uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    return value;
  };
  return clock;
}

Pairing::Pairing(fs::path directory, std::shared_ptr<service::Log> log, Clock clock)
    : directory_(std::move(directory)), log_(std::move(log)), clock_(std::move(clock)) {}

uint64_t Pairing::now_seconds() const {
  int64_t now = clock_.unix_seconds();
  return now < 0 ? 0 : uint64_t(now);
}

std::pair<std::optional<View>, std::string> Pairing::start() {
  std::string code;
  for (;;) {
    std::string error;
    auto random = clock_.random(error);
    if (!random) return {std::nullopt, "Couldn't make a pairing code: " + error};
    if (auto drawn = code_from(*random)) {
      code = *drawn;
      break;
    }
  }
  const uint64_t expires = now_seconds() + kWindowSeconds;
  json window = {{"attempts", 0}, {"code", code}, {"expires", expires}};
  if (auto failed = write_private(directory_, kWindowFile, window))
    return {std::nullopt, "Couldn't open pairing in " + directory_.string() + ": " + failed.message()};
  const uint64_t position = log_ ? log_->next_seq() - 1 : 0;
  {
    std::lock_guard guard(lock_);
    active_ = Active{code, expires, 0, std::nullopt, position};
  }
  // A file the service never consumed must not outlive the window.
  std::thread([directory = directory_, code, expires] {
    ombrel::setThreadName("pairing window");
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds + 1));
    remove_if_same(directory, code, expires);
  }).detach();
  return {status(), {}};
}

std::optional<json> Pairing::pending_locked(uint64_t now) const {
  if (!active_ || now >= active_->expires) return std::nullopt;
  auto request = read_json(directory_ / kPendingFile);
  if (!request || !request->is_object()) return std::nullopt;
  auto verification = request->find("verification");
  auto code = request->find("code");
  auto expires = request->find("expires");
  if (verification == request->end() || !six_digits(*verification)) return std::nullopt;
  if (code == request->end() || !code->is_string() || !same_text(code->get<std::string>(), active_->code))
    return std::nullopt;
  if (expires == request->end() || !same_expiry(*expires, active_->expires)) return std::nullopt;
  return request;
}

View Pairing::status() {
  std::lock_guard guard(lock_);
  if (!active_) return View{{"state", "idle"}};
  const uint64_t now = now_seconds();
  auto window = read(directory_);
  if (window && window->code == active_->code && window->expires == active_->expires) {
    if (now < active_->expires) {
      active_->file_missing_since.reset();
      View view{{"state", "open"}, {"code", active_->code}, {"remaining_secs", active_->expires - now},
                {"wrong_codes", window->attempts}, {"verification", nullptr}};
      if (auto request = pending_locked(now)) view["verification"] = (*request)["verification"];
      return view;
    }
    remove_if_same(directory_, active_->code, active_->expires);
    active_.reset();
    return View{{"state", "expired"}};
  }
  // The file is gone or replaced: the service's log tells what happened.
  if (log_) {
    for (const auto& line : log_->since(active_->log_position)) {
      if (line.source != kMainService) continue;
      if (auto at = line.text.find("paired headset \""); at != std::string::npos) {
        auto open = at + std::strlen("paired headset \"");
        auto close = line.text.rfind('"');
        json headset = nullptr;
        if (close != std::string::npos && close >= open) headset = line.text.substr(open, close - open);
        active_.reset();
        return View{{"state", "paired"}, {"headset", headset}};
      }
      if (line.text.find("pairing window closed after") != std::string::npos) {
        active_.reset();
        return View{{"state", "locked"}};
      }
    }
  }
  if (now < active_->expires) {
    auto at = clock_.monotonic();
    if (!active_->file_missing_since) active_->file_missing_since = at;
    if (at - *active_->file_missing_since < kMissingGrace)
      return View{{"state", "open"}, {"code", active_->code}, {"remaining_secs", active_->expires - now},
                  {"wrong_codes", 0}, {"verification", nullptr}};
    // Only the service's word makes a pairing: a window file that went away
    // without it (removed by hand, lost) closed the window unpaired.
    active_.reset();
    return View{{"state", "expired"}};
  }
  active_.reset();
  return View{{"state", "expired"}};
}

std::pair<std::optional<View>, std::string> Pairing::approve(const std::string& verification) {
  {
    std::lock_guard guard(lock_);
    if (!active_) return {std::nullopt, "The pairing window is closed."};
    auto request = pending_locked(now_seconds());
    if (!request) return {std::nullopt, "The headset is no longer waiting."};
    if (!same_text((*request)["verification"].get<std::string>(), verification))
      return {std::nullopt, "The headset's confirmation code changed."};
    if (auto failed = write_private(directory_, kApprovedFile, *request)) return {std::nullopt, failed.message()};
  }
  return {status(), {}};
}

void Pairing::cancel() {
  std::lock_guard guard(lock_);
  if (!active_) return;
  remove_if_same(directory_, active_->code, active_->expires);
  active_.reset();
}

}  // namespace ombrel_desktop::link_pairing
