#pragma once
// The outcome of an extension operation: a value, or one sentence for the person.
#include <optional>
#include <string>
#include <utility>

namespace ombrel_desktop::extensions {

struct Failure {
  std::string message;
};

inline Failure failure(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failed) : error_(std::move(failed.message)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }
  Failure failed() const { return Failure{error_}; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failed) : ok_(false), error_(std::move(failed.message)) {}

  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }
  Failure failed() const { return Failure{error_}; }

 private:
  bool ok_ = true;
  std::string error_;
};

// The system's text of an errno value.
std::string system_text(int error_number);

}  // namespace ombrel_desktop::extensions
