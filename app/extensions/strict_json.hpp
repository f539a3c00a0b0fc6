#pragma once
// The strict JSON reading of extension manifests: a key written twice in one
// object is refused, and typed reading names the field path of what is wrong
// ("missing field `name` at contributes.commands[0]").
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions::json {

using Value = nlohmann::json;

// One JSON value and only whitespace after it; repeated keys are refused.
Result<Value> read_strict(std::string_view text);

// Thrown by Fields with the reader's message.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Typed access to one object's members; failures throw FieldError.
class Fields {
 public:
  // `value` must be an object ("invalid type" otherwise).
  Fields(const Value& value, std::string path);

  const std::string& path() const { return path_; }
  std::string path_of(std::string_view key) const;
  // The member, or nullptr when absent (or null, when `null_is_absent`).
  const Value* find(std::string_view key, bool null_is_absent = false) const;

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;  // null counts as absent
  uint32_t u32(std::string_view key) const;
  const Value& object(std::string_view key) const;
  std::optional<std::reference_wrapper<const Value>> optional_object(std::string_view key) const;
  // An array member (absent: empty).
  std::vector<Value> optional_array(std::string_view key) const;
  const Value& array(std::string_view key) const;
  // Refuses members other than `allowed`.
  void deny_unknown(std::initializer_list<std::string_view> allowed) const;

 private:
  const Value& value_;
  std::string path_;
};

// Checks of single values, throwing FieldError with `path`.
std::string as_string(const Value& value, const std::string& path);
std::string as_variant(const Value& value, const std::string& path, std::initializer_list<std::string_view> names);
uint32_t as_u32(const Value& value, const std::string& path);

// "at contributes.commands[0]", "at the top level".
std::string where(const std::string& path);
std::string index_path(const std::string& path, size_t index);

}  // namespace ombrel_desktop::extensions::json
