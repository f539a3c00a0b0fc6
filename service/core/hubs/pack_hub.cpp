#include "pack_hub.hpp"

#include <utf8proc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "service/core/client.hpp"
#include "service/core/hubs/settings_hub.hpp"

namespace ombrel::service {

std::string megabytes(int64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1'000'000.0);
  return text;
}

double PackHub::parseResultTimeout(const std::optional<std::string>& text) {
  if (!text || text->empty()) return kDefaultResultTimeout;
  const char* begin = text->c_str();
  if (std::isspace(static_cast<unsigned char>(*begin))) return kDefaultResultTimeout;
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end != begin + text->size()) return kDefaultResultTimeout;
  // A value no timer can wait for (negative, not a number, endless) keeps the default.
  if (!std::isfinite(value) || value < 0) return kDefaultResultTimeout;
  return std::min(value, 1e9);
}

namespace {
// The hub of this process. A hub given up by `renewShared` is kept: a caller
// of that moment, or its delivery worker, may still use it.
std::atomic<PackHub*>& sharedHub() {
  static std::atomic<PackHub*> hub{(new std::shared_ptr<PackHub>(PackHub::make()))->get()};
  return hub;
}
}  // namespace

PackHub& PackHub::shared() { return *sharedHub().load(); }

void PackHub::renewShared() { sharedHub().store((new std::shared_ptr<PackHub>(make()))->get()); }

std::shared_ptr<PackHub> PackHub::make(std::optional<double> resultTimeout) {
  double timeout = resultTimeout ? *resultTimeout : parseResultTimeout(environment("OMBREL_PACK_RESULT_TIMEOUT"));
  return std::shared_ptr<PackHub>(new PackHub(timeout));
}

PackHub::PackHub(double resultTimeout) : resultTimeout_(resultTimeout), queue_(platform::makeQueue("ombrel.packs")) {}

std::string PackHub::fileName(const std::optional<std::string>& name) {
  std::string text = name.value_or("");
  // The last non-empty piece between slashes.
  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) last = text.substr(start, slash - start);
    start = slash + 1;
  }
  std::vector<utf8proc_int32_t> scalars;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(last.data());
  utf8proc_ssize_t at = 0, length = static_cast<utf8proc_ssize_t>(last.size());
  while (at < length) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, length - at, &cp);
    if (n <= 0) {
      ++at;
      continue;
    }
    at += n;
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) continue;
    scalars.push_back(cp);
    if (scalars.size() == 128) break;
  }
  auto blank = [](utf8proc_int32_t cp) { return cp == ' ' || cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS; };
  size_t b = 0, e = scalars.size();
  while (b < e && blank(scalars[b])) ++b;
  while (e > b && blank(scalars[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    utf8proc_uint8_t encoded[4];
    auto n = utf8proc_encode_char(scalars[i], encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  if (out.empty() || out == "." || out == "..") return "pack.ombrel";
  return out;
}

std::optional<std::string> PackHub::handle(const Frame& frame, const std::shared_ptr<Client>& from) {
  auto kind = kindFromRaw(frame.kind);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::packBegin:
      return begin(frame, from);
    case Kind::packChunk:
      chunk(frame, from);
      return std::nullopt;
    case Kind::packEnd:
      end(frame, from);
      return std::nullopt;
    case Kind::packResult:
      result(frame, from);
      return std::nullopt;
    case Kind::packRemove:
      return removePack(frame, from);
    default:
      return std::nullopt;
  }
}

void PackHub::failUpload(const std::shared_ptr<Client>& app, uint32_t transfer, const std::string& message) {
  app->send(Kind::packResult, transfer, jsonBody({{"transfer", transfer}, {"ok", false}, {"error", message}}));
}

namespace {

std::optional<uint32_t> readU32(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d >= 0 && d < 4294967296.0) return static_cast<uint32_t>(d);
  }
  return std::nullopt;
}

int64_t readI64(const nlohmann::json& value, int64_t fallback) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return fallback;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return fallback;
}

std::string hex(const unsigned char* bytes, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> PackHub::begin(const Frame& frame, const std::shared_ptr<Client>& from) {
  if (!SettingsHub::shared().isObserver(from)) return "Only Ombrel Desktop can install packs";
  auto body = parseJsonObject(frame.body).value_or(nlohmann::json::object());
  uint32_t transfer = frame.id;
  if (auto t = body.find("transfer"); t != body.end())
    if (auto v = readU32(*t)) transfer = *v;
  std::optional<std::string> rawName;
  if (auto n = body.find("name"); n != body.end() && n->is_string()) rawName = n->get<std::string>();
  int64_t size = -1;
  if (auto b = body.find("bytes"); b != body.end()) size = readI64(*b, -1);
  std::string digest;
  if (auto s = body.find("sha256"); s != body.end() && s->is_string()) digest = s->get<std::string>();
  for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name = fileName(rawName);

  if (size < 1) {
    failUpload(from, transfer, name + " is empty");
    return std::nullopt;
  }
  if (size > kMaxPack) {
    failUpload(from, transfer, name + " is " + megabytes(size) + "; a pack can be at most " + megabytes(kMaxPack));
    return std::nullopt;
  }
  bool validDigest = digest.size() == 64;
  for (char c : digest) validDigest = validDigest && std::isxdigit(static_cast<unsigned char>(c));
  if (!validDigest) {
    failUpload(from, transfer, name + " has no valid SHA-256");
    return std::nullopt;
  }
  std::shared_ptr<EVP_MD_CTX> hasher(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hasher || EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr) != 1) {
    failUpload(from, transfer, name + " could not be checked");
    return std::nullopt;
  }
  bool busy = false;
  {
    std::lock_guard guard(lock_);
    UploadKey key{from.get(), transfer};
    if (!uploads_.count(key)) {
      // Packs of one connection being received or waiting for the headset.
      size_t held = 0;
      for (auto& [k, upload] : uploads_) held += k.client == from.get();
      for (auto& delivery : packs_) held += delivery.app == from;
      busy = held >= kMaxPacksPerApp;
    }
    if (!busy) {
      Upload upload{from, name, size, digest, {}, hasher};
      upload.data.reserve(static_cast<size_t>(size));
      uploads_[key] = std::move(upload);
    }
  }
  if (busy)
    failUpload(from, transfer, "Ombrel Desktop is already sending " + std::to_string(kMaxPacksPerApp) +
                                   " packs; try again in a moment");
  return std::nullopt;
}

void PackHub::chunk(const Frame& frame, const std::shared_ptr<Client>& from) {
  std::optional<std::string> failure;
  {
    std::lock_guard guard(lock_);
    auto found = uploads_.find(UploadKey{from.get(), frame.id});
    if (found == uploads_.end()) return;
    Upload& upload = found->second;
    if (static_cast<int64_t>(upload.data.size() + frame.body.size()) > upload.bytes) {
      failure = upload.name + " is longer than the " + std::to_string(upload.bytes) + " bytes announced";
      uploads_.erase(found);
    } else {
      upload.data.insert(upload.data.end(), frame.body.begin(), frame.body.end());
      EVP_DigestUpdate(upload.hasher.get(), frame.body.data(), frame.body.size());
    }
  }
  if (failure) failUpload(from, frame.id, *failure);
}

void PackHub::end(const Frame& frame, const std::shared_ptr<Client>& from) {
  std::optional<Upload> upload;
  {
    std::lock_guard guard(lock_);
    auto found = uploads_.find(UploadKey{from.get(), frame.id});
    if (found == uploads_.end()) return;
    upload = std::move(found->second);
    uploads_.erase(found);
  }
  std::string message;
  if (static_cast<int64_t>(upload->data.size()) != upload->bytes) {
    message = upload->name + " ended after " + std::to_string(upload->data.size()) + " of " +
              std::to_string(upload->bytes) + " bytes";
  } else {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(upload->hasher.get(), digest, &length);
    std::string computed = hex(digest, length);
    if (computed != upload->sha256) {
      message = upload->name + " arrived damaged (its SHA-256 doesn't match)";
    } else {
      {
        std::lock_guard guard(lock_);
        packs_.push_back(Delivery{from, frame.id, upload->name, computed, std::move(upload->data)});
      }
      pump();
      return;
    }
  }
  log("pack " + upload->name + ": " + message);
  failUpload(from, frame.id, message);
}

std::optional<std::string> PackHub::removePack(const Frame& frame, const std::shared_ptr<Client>& from) {
  if (!SettingsHub::shared().isObserver(from)) return "Only Ombrel Desktop can remove packs";
  auto body = parseJsonObject(frame.body);
  std::string pack;
  if (body)
    if (auto p = body->find("pack"); p != body->end() && p->is_string()) pack = p->get<std::string>();
  if (pack.empty()) return "PACK_REMOVE needs a pack id";
  auto headset = SettingsHub::shared().latestHeadset();
  if (!headset) return "Connect the Quest to remove packs";
  log("pack " + pack + ": removing from the Quest");
  headset->send(Kind::packRemove, 0, jsonBody({{"pack", pack}}));
  return std::nullopt;
}

void PackHub::remove(const std::shared_ptr<Client>& client) {
  {
    std::lock_guard guard(lock_);
    std::erase_if(uploads_, [&](const auto& entry) { return entry.first.client == client.get(); });
    std::erase_if(packs_, [&](const Delivery& d) { return d.app == client; });
  }
  finish(Outcome{Outcome::Case::disconnected, {}}, std::nullopt, client.get());
}

}  // namespace ombrel::service
