#include "terminal/sync/pairing.hpp"

#include <sys/random.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/json_reading.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "terminal/sync/state_dir.hpp"

namespace ombrel_tmux_sync::pairing {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool valid_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

std::string quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string serialize(const std::vector<Device>& devices) {
  if (devices.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    out += "  {\n";
    out += "    \"id\": " + quoted(d.id) + ",\n";
    out += "    \"name\": " + quoted(d.name) + ",\n";
    out += "    \"token_sha256\": " + quoted(d.token_sha256) + ",\n";
    out += "    \"paired_at\": " + std::to_string(d.paired_at) + "\n";
    out += i + 1 < devices.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

Outcome<std::vector<Device>> parse(std::string_view text) {
  json document;
  try {
    document = ombrel::readJsonOrThrow(text);
  } catch (const json::exception& e) {
    // Without the library's "[json.exception...] " tag.
    std::string what = e.what();
    if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      what = what.substr(end + 2);
    return failure(SyncError(what));
  }
  if (!document.is_array()) return failure(SyncError("not a JSON array"));
  std::vector<Device> devices;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const json& entry = document[i];
    const std::string where = "entry " + std::to_string(i + 1);
    if (!entry.is_object()) return failure(SyncError(where + " is not an object"));
    Device d;
    for (const char* key : {"id", "name", "token_sha256"}) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) return failure(SyncError(where + " has no text \"" + key + "\""));
    }
    auto at = entry.find("paired_at");
    if (at == entry.end() || !at->is_number_unsigned())
      return failure(SyncError(where + " has no whole number \"paired_at\""));
    d.id = entry["id"].get<std::string>();
    d.name = entry["name"].get<std::string>();
    d.token_sha256 = entry["token_sha256"].get<std::string>();
    d.paired_at = at->get<std::uint64_t>();
    devices.push_back(std::move(d));
  }
  return devices;
}

Outcome<std::string> make_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    std::size_t want = std::min<std::size_t>(sizeof bytes - filled, 256);
    ssize_t n = ::getrandom(bytes + filled, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(SyncError(std::error_code(errno, std::generic_category()).message()).context("making a token"));
    }
    filled += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 15]);
  }
  return token;
}

std::shared_ptr<Pairing> Pairing::load(fs::path path) {
  std::shared_ptr<Pairing> store(new Pairing(std::move(path)));
  std::string text;
  std::error_code ec = ombrel::readFile(store->path_, text);
  if (ec == std::errc::no_such_file_or_directory) return store;

  std::string why;
  if (ec) {
    why = "it cannot be read: " + ec.message();
  } else {
    auto parsed = parse(text);
    if (parsed) {
      store->devices_ = std::move(parsed.value());
      return store;
    }
    why = parsed.error().text();
  }

  // Keep the damaged file for the user instead of replacing it with an empty
  // list at the next approval.
  fs::path aside = store->path_;
  aside += ".malformed-" + std::to_string(now_seconds());
  for (int n = 1; fs::exists(aside); ++n) {
    aside = store->path_;
    aside += ".malformed-" + std::to_string(now_seconds()) + "-" + std::to_string(n);
  }
  std::error_code moved;
  fs::rename(store->path_, aside, moved);
  if (moved) {
    store->save_blocked_ = store->path_.filename().string() + " is damaged and could not be kept aside: " + moved.message();
    ombrel::log("Ombrel tmux sync: " + store->path_.string() + " is not a valid list of paired headsets (" + why +
                ") and could not be moved aside (" + moved.message() + "); pairing changes are not saved until it is fixed");
  } else {
    store->kept_aside_ = aside;
    ombrel::log("Ombrel tmux sync: " + store->path_.string() + " is not a valid list of paired headsets (" + why +
                "); it was kept as " + aside.string() + " and no headset is paired");
  }
  return store;
}

std::optional<Device> Pairing::verify(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string digest = state::sha256_hex(token);
  std::lock_guard guard(lock_);
  for (const Device& d : devices_)
    if (d.token_sha256 == digest) return d;
  return std::nullopt;
}

Outcome<Request> Pairing::request(boost::asio::any_io_executor executor, std::string code, std::string name,
                                  std::string peer) {
  std::lock_guard guard(lock_);
  for (const Pending& p : pending_)
    if (p.code == code) return failure(SyncError(std::string(kCodeAlreadyWaiting)));
  if (pending_.size() >= kMaxPending) return failure(SyncError(std::string(kTooManyWaiting)));
  auto [sender, receiver] = OneShot<Decision>::make(executor);
  Pending entry;
  entry.sender = std::move(sender);
  entry.code = std::move(code);
  entry.name = std::move(name);
  entry.peer = std::move(peer);
  entry.since = std::chrono::steady_clock::now();
  entry.id = next_id_++;
  const std::uint64_t id = entry.id;
  pending_.push_back(std::move(entry));
  return Request{id, std::move(receiver)};
}

std::optional<std::string> Pairing::save_locked() {
  if (save_blocked_) return *save_blocked_;
  if (auto ec = ombrel::writePrivate(path_, serialize(devices_))) return ec.message();
  return std::nullopt;
}

Outcome<Device> Pairing::approve(std::string_view code) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.code == code; });
  if (it == pending_.end()) return failure(SyncError("no headset is waiting with code " + std::string(code)));
  auto token = make_token();
  if (!token) return failure(token.error());
  Pending entry = std::move(*it);
  pending_.erase(it);

  Device device;
  device.token_sha256 = state::sha256_hex(*token);
  device.id = device.token_sha256.substr(0, 12);
  device.name = entry.name.empty() ? "headset" : entry.name;
  device.paired_at = now_seconds();
  devices_.push_back(device);
  if (auto error = save_locked()) {
    // The device stays listed but its token is gone, so it never matches;
    // dropping the entry tells the waiting headset "pairing rejected".
    return failure(SyncError("saving devices: " + *error));
  }
  entry.sender.send(Decision{true, std::move(token.value()), device});
  return device;
}

std::size_t Pairing::reject_all() {
  std::lock_guard guard(lock_);
  std::size_t n = pending_.size();
  for (Pending& p : pending_) p.sender.send(Decision{});
  pending_.clear();
  return n;
}

Outcome<Device> Pairing::revoke(std::string_view key) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const Device& d) { return d.id == key || d.name == key; });
  if (it == devices_.end()) return failure(SyncError("no paired device matches " + std::string(key)));
  Device removed = *it;
  devices_.erase(it);
  if (auto error = save_locked()) return failure(SyncError("saving devices: " + *error));
  return removed;
}

void Pairing::cancel(std::uint64_t id) {
  std::lock_guard guard(lock_);
  std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
}

std::vector<Device> Pairing::devices() {
  std::lock_guard guard(lock_);
  return devices_;
}

std::vector<PendingInfo> Pairing::pending() {
  std::lock_guard guard(lock_);
  auto now = std::chrono::steady_clock::now();
  std::vector<PendingInfo> out;
  for (const Pending& p : pending_) {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - p.since).count();
    out.push_back({p.name, p.peer, static_cast<std::uint64_t>(waited < 0 ? 0 : waited)});
  }
  return out;
}

std::optional<fs::path> Pairing::kept_aside() {
  std::lock_guard guard(lock_);
  return kept_aside_;
}

}  // namespace ombrel_tmux_sync::pairing
