#pragma once
// Content packs from the desktop app to the headset: uploads checked for size
// and SHA-256 and queued, then delivered one at a time in paced chunks to the
// current headset, with progress and the headset's result reported back to
// the desktop app.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <boost/asio.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime.hpp"
#include "service/core/frame.hpp"

namespace ombrel::service {

class Client;

class PackHub : public std::enable_shared_from_this<PackHub> {
 public:
  static constexpr int64_t kMaxPack = 67'108'864;
  static constexpr size_t kMaxPacksPerApp = 4;
  static constexpr size_t kChunk = 262'144;
  static constexpr int64_t kBacklog = 1'048'576;
  static constexpr int64_t kProgressStep = 1'048'576;
  static constexpr double kDefaultResultTimeout = 180;

  static PackHub& shared();
  // For tests that start one main server after another in a process: a new
  // shared hub, with the result time-out $OMBREL_PACK_RESULT_TIMEOUT gives now.
  static void renewShared();
  // `resultTimeout` absent: $OMBREL_PACK_RESULT_TIMEOUT, else 180 s.
  static std::shared_ptr<PackHub> make(std::optional<double> resultTimeout = std::nullopt);
  // The result time-out a text of $OMBREL_PACK_RESULT_TIMEOUT gives.
  static double parseResultTimeout(const std::optional<std::string>& text);

  // A pack frame of any client; a returned text goes back as an error frame.
  std::optional<std::string> handle(const Frame& frame, const std::shared_ptr<Client>& from);
  // A closing client: its uploads and queued packs go; a delivery to it ends.
  void remove(const std::shared_ptr<Client>& client);

  // The display name of a pack: the last path piece without control
  // characters, at most 128 scalars, trimmed; "pack.ombrel" when nothing is left.
  static std::string fileName(const std::optional<std::string>& name);

  double resultTimeout() const { return resultTimeout_; }
  // For tests: the last transfer number given to a headset.
  void setLastTransfer(uint32_t value) {
    std::lock_guard guard(lock_);
    nextTransfer_ = value;
  }

  struct Outcome {
    enum class Case { result, disconnected, timedOut } which;
    nlohmann::json body;  // for `result`
  };

 private:
  struct UploadKey {
    const Client* client;
    uint32_t transfer;
    auto operator<=>(const UploadKey&) const = default;
  };
  struct Upload {
    std::shared_ptr<Client> app;
    std::string name;
    int64_t bytes = 0;
    std::string sha256;
    Bytes data;
    std::shared_ptr<EVP_MD_CTX> hasher;
  };
  struct Delivery {
    std::shared_ptr<Client> app;
    uint32_t transfer = 0;
    std::string name;
    std::string sha256;
    Bytes data;
  };
  struct Waiter {
    explicit Waiter(platform::SerialQueue queue) : timer(queue) {}
    boost::asio::steady_timer timer;
    std::optional<Outcome> value;
  };
  struct InFlight {
    std::shared_ptr<Client> headset;
    uint32_t id = 0;
    std::optional<nlohmann::json> early;
    std::shared_ptr<Waiter> waiter;
    std::optional<Outcome> outcome;
  };

  explicit PackHub(double resultTimeout);

  std::optional<std::string> begin(const Frame& frame, const std::shared_ptr<Client>& from);
  void chunk(const Frame& frame, const std::shared_ptr<Client>& from);
  void end(const Frame& frame, const std::shared_ptr<Client>& from);
  std::optional<std::string> removePack(const Frame& frame, const std::shared_ptr<Client>& from);

  // Delivery (one worker at a time).
  void pump();
  boost::asio::awaitable<void> worker();
  boost::asio::awaitable<void> deliver(Delivery delivery);
  boost::asio::awaitable<Outcome> waitForResult(uint32_t transfer);
  void result(const Frame& frame, const std::shared_ptr<Client>& from);
  void finish(Outcome outcome, std::optional<uint32_t> transfer, const Client* headset);
  void resume(const std::shared_ptr<Waiter>& waiter, Outcome outcome);

  static void failUpload(const std::shared_ptr<Client>& app, uint32_t transfer, const std::string& message);

  double resultTimeout_;
  platform::SerialQueue queue_;
  std::mutex lock_;
  std::map<UploadKey, Upload> uploads_;
  std::deque<Delivery> packs_;  // verified packs waiting for the headset
  bool sending_ = false;
  std::optional<InFlight> inFlight_;
  uint32_t nextTransfer_ = 0;
};

// "%.1f MB" of a byte count (divided by 1,000,000).
std::string megabytes(int64_t bytes);

}  // namespace ombrel::service
