#pragma once
// Errors of the terminal sync service: a chain of texts, the outermost step
// first, then its causes ("listening for terminals on port 7272: Address
// already in use").
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "terminal/protocol/result.hpp"

namespace ombrel_tmux_sync {

class SyncError {
 public:
  SyncError() = default;
  explicit SyncError(std::string text) { chain_.push_back(std::move(text)); }
  static SyncError os(const std::error_code& ec) { return SyncError(ec.message()); }

  // Puts `step` in front of the chain.
  SyncError context(std::string step) && {
    chain_.insert(chain_.begin(), std::move(step));
    return std::move(*this);
  }
  SyncError context(std::string step) const& {
    SyncError copy = *this;
    return std::move(copy).context(std::move(step));
  }

  const std::vector<std::string>& chain() const { return chain_; }
  // The chain joined by ": ".
  std::string text() const {
    std::string out;
    for (const auto& part : chain_) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

struct Done {};

template <class T>
using Outcome = pelk_bridge::Result<T, SyncError>;

inline pelk_bridge::Failure<SyncError> failure(SyncError e) { return {std::move(e)}; }
inline pelk_bridge::Failure<SyncError> failure(std::string text) { return {SyncError(std::move(text))}; }

}  // namespace ombrel_tmux_sync
