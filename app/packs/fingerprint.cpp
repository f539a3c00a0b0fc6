#include "app/packs/fingerprint.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRecords = 4096;

struct Record {
  std::string path;
  uint64_t size = 0;
  __int128 time = 0;  // nanoseconds since the Unix epoch, 0 when unknown
  bool operator<(const Record& other) const {
    return std::tie(path, size, time) < std::tie(other.path, other.size, other.time);
  }
};

// SipHash-1-3 with a zero key, from OpenSSL's MAC of that name.
class SipHash13 {
 public:
  SipHash13() {
    mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac_) context_ = EVP_MAC_CTX_new(mac_);
    unsigned char key[16] = {};
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    ok_ = context_ && EVP_MAC_init(context_, key, sizeof(key), params) == 1;
  }
  ~SipHash13() {
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  void add(const void* data, size_t size) {
    if (ok_) ok_ = EVP_MAC_update(context_, static_cast<const unsigned char*>(data), size) == 1;
  }
  template <class T>
  void add_value(T value) {
    add(&value, sizeof(value));
  }
  uint64_t finish() {
    unsigned char out[8] = {};
    size_t length = 0;
    if (ok_) ok_ = EVP_MAC_final(context_, out, &length, sizeof(out)) == 1;
    uint64_t value = 0;
    std::memcpy(&value, out, sizeof(value));
    return ok_ ? value : 0;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
  bool ok_ = false;
};

}  // namespace

uint64_t fingerprint(const fs::path& folder) {
  std::vector<Record> records;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error), end;
    for (; !error && it != end; it.increment(error)) {
      const fs::path& entry = it->path();
      std::string name = entry.filename().string();
      if (!name.empty() && name.front() == '.') continue;
      struct stat info {};
      if (::lstat(entry.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(entry);
        continue;
      }
      if (records.size() >= kMaxRecords) continue;
      __int128 time = static_cast<__int128>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
      if (time < 0) time = 0;
      records.push_back(Record{entry.string(), static_cast<uint64_t>(info.st_size), time});
    }
  }
  std::sort(records.begin(), records.end());
  SipHash13 hash;
  struct stat own {};
  hash.add_value<uint8_t>(::stat(folder.c_str(), &own) == 0 ? 1 : 0);
  hash.add_value<uint64_t>(records.size());
  for (const auto& record : records) {
    // The path with its length first, so two records never run together.
    hash.add_value<uint64_t>(record.path.size());
    hash.add(record.path.data(), record.path.size());
    hash.add_value<uint64_t>(record.size);
    hash.add_value<__int128>(record.time);
  }
  return hash.finish();
}

}  // namespace ombrel_desktop::packs
