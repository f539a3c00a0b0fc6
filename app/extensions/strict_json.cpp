#include "app/extensions/strict_json.hpp"

#include <set>

namespace ombrel_desktop::extensions::json {

namespace {

constexpr size_t kMaxNesting = 127;

// Builds the value like nlohmann's own DOM reader, but stops at a repeated key.
class StrictReader : public nlohmann::json_sax<Value> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      error = "duplicate field `" + k + "` " + where(top.path);
      return false;
    }
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string::npos)
      text = text.substr(end + 2);
    error = text;
    return false;
  }

 private:
  struct Frame {
    Value* value;
    std::string path;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack_;
  std::string key_;

  std::pair<Value*, std::string> slot() {
    if (stack_.empty()) return {&root, ""};
    Frame& top = stack_.back();
    if (top.value->is_object()) {
      std::string p = top.path.empty() ? key_ : top.path + "." + key_;
      return {&(*top.value)[key_], p};
    }
    size_t index = top.value->size();
    top.value->push_back(nullptr);
    return {&top.value->back(), index_path(top.path, index)};
  }
  bool put(Value v) {
    *slot().first = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxNesting) {
      error = "recursion limit exceeded";
      return false;
    }
    auto [target, path] = slot();
    *target = std::move(v);
    stack_.push_back(Frame{target, std::move(path), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

std::string type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::string: return "string \"" + v.get<std::string>() + "\"";
    case Value::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Value::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    default: return "value";
  }
}

[[noreturn]] void wrong_type(const Value& v, const char* expected, const std::string& path) {
  throw FieldError("invalid type: " + type_name(v) + ", expected " + expected + " " + where(path));
}

}  // namespace

std::string where(const std::string& path) { return path.empty() ? "at the top level" : "at " + path; }

std::string index_path(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

Result<Value> read_strict(std::string_view text) {
  StrictReader reader;
  bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return failure(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.root);
}

Fields::Fields(const Value& value, std::string path) : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) wrong_type(value_, "a map", path_);
}

std::string Fields::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const Value* Fields::find(std::string_view key, bool null_is_absent) const {
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  if (null_is_absent && it->is_null()) return nullptr;
  return &*it;
}

namespace {
[[noreturn]] void missing(std::string_view key, const std::string& path) {
  throw FieldError("missing field `" + std::string(key) + "` " + where(path));
}
}  // namespace

std::string Fields::string(std::string_view key) const {
  const Value* v = find(key);
  if (!v) missing(key, path_);
  return as_string(*v, path_of(key));
}

std::optional<std::string> Fields::optional_string(std::string_view key) const {
  const Value* v = find(key, true);
  if (!v) return std::nullopt;
  return as_string(*v, path_of(key));
}

uint32_t Fields::u32(std::string_view key) const {
  const Value* v = find(key);
  if (!v) missing(key, path_);
  return as_u32(*v, path_of(key));
}

const Value& Fields::object(std::string_view key) const {
  const Value* v = find(key);
  if (!v) missing(key, path_);
  if (!v->is_object()) wrong_type(*v, "a map", path_of(key));
  return *v;
}

std::optional<std::reference_wrapper<const Value>> Fields::optional_object(std::string_view key) const {
  const Value* v = find(key, true);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrong_type(*v, "a map", path_of(key));
  return std::cref(*v);
}

std::vector<Value> Fields::optional_array(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return {};
  if (!v->is_array()) wrong_type(*v, "a sequence", path_of(key));
  return std::vector<Value>(v->begin(), v->end());
}

const Value& Fields::array(std::string_view key) const {
  const Value* v = find(key);
  if (!v) missing(key, path_);
  if (!v->is_array()) wrong_type(*v, "a sequence", path_of(key));
  return *v;
}

void Fields::deny_unknown(std::initializer_list<std::string_view> allowed) const {
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    bool known = false;
    for (auto name : allowed) known = known || it.key() == name;
    if (known) continue;
    std::string expected;
    for (auto name : allowed) expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
    throw FieldError("unknown field `" + it.key() + "`, expected one of " + expected + " " + where(path_));
  }
}

std::string as_string(const Value& value, const std::string& path) {
  if (!value.is_string()) wrong_type(value, "a string", path);
  return value.get<std::string>();
}

std::string as_variant(const Value& value, const std::string& path, std::initializer_list<std::string_view> names) {
  std::string text = as_string(value, path);
  std::string expected;
  for (auto name : names) {
    if (text == name) return text;
    expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
  }
  throw FieldError("unknown variant `" + text + "`, expected " + (names.size() > 1 ? "one of " : "") + expected +
                   " " + where(path));
}

uint32_t as_u32(const Value& value, const std::string& path) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    throw FieldError("invalid value: integer `" + value.dump() + "`, expected u32 " + where(path));
  }
  if (value.is_number_integer())
    throw FieldError("invalid value: integer `" + value.dump() + "`, expected u32 " + where(path));
  wrong_type(value, "u32", path);
}

}  // namespace ombrel_desktop::extensions::json
