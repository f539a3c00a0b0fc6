#pragma once
// The strict JSON reading of extension manifests: a key written twice in one
// object is refused, and typed reading names the field path of what is wrong
// ("missing field `name` at contributes.commands[0]").
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"
#include "common/json_reading.hpp"

namespace ombrel_desktop::extensions::json {

using Value = nlohmann::json;

// How deeply arrays and objects may nest.
inline constexpr size_t kMaxNesting = ombrel::kMaxJsonNesting;

// One JSON value and only whitespace after it, nested at most `max_nesting`
// levels; repeated keys are refused.
Result<Value> read_strict(std::string_view text, size_t max_nesting = kMaxNesting);

// Thrown by Fields with the reader's message and the path of the value it
// is about.
class FieldError : public std::runtime_error {
 public:
  FieldError(const std::string& message, std::string path) : std::runtime_error(message), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A place in the text, counted from line 1 and column 1 (the column of the
// last character read).
struct Position {
  size_t line = 1;
  size_t column = 0;
  // ", line L column C"
  std::string text() const;
};

// A value with where each of its values ends (by path, as in the messages)
// and the keys written twice in one object (the later value is kept).
struct Document {
  struct Duplicate {
    std::string object;  // the path of the object
    std::string key;
    Position at;
  };
  Value value;
  std::map<std::string, Position> ends;
  std::vector<Duplicate> duplicates;

  // The error's message followed by the line and column of its value.
  std::string located(const FieldError& error) const;
  // The message for the first repeated key that `listed` names (given the
  // object's path with its indexes left out, "contributes.commands[]"), if any.
  std::optional<std::string> repeated(
      const std::function<bool(const std::string& object, const std::string& key)>& listed) const;
};

// One JSON value as read_strict reads it, except that repeated keys are
// noted rather than refused.
Result<Document> read_document(std::string_view text);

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
