#pragma once
// The speech state every client shares: the system recognizer once it is
// ready, and the service's locale.
#include <memory>
#include <mutex>
#include <string>

#include "service/speech/speech_services.hpp"

namespace ombrel::service {

class SpeechServiceState {
 public:
  std::shared_ptr<speech::SpeechEngine> value() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void setValue(std::shared_ptr<speech::SpeechEngine> engine) {
    std::lock_guard guard(lock_);
    value_ = std::move(engine);
  }
  std::string localeValue() const {
    std::lock_guard guard(lock_);
    return localeValue_;
  }
  void setLocaleValue(std::string locale) {
    std::lock_guard guard(lock_);
    localeValue_ = std::move(locale);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<speech::SpeechEngine> value_;
  std::string localeValue_ = "en-US";
};

}  // namespace ombrel::service
