#include "app/extensions/strict_json.hpp"

#include <cctype>
#include <iterator>
#include <optional>
#include <set>

namespace ombrel_desktop::extensions::json {

namespace {

// Walks the text for the JSON reader and tells how far it has read, so that
// what is found can be placed by line and column.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (read_) ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  size_t* read_ = nullptr;
};

// Builds the value like nlohmann's own DOM reader, noting where each value
// ends and which keys were written twice.
class DocumentReader : public nlohmann::json_sax<Value> {
 public:
  DocumentReader(std::string_view text, const size_t& read, size_t max_nesting, bool refuse_duplicates)
      : text_(text), read_(read), max_nesting_(max_nesting), refuse_duplicates_(refuse_duplicates) {}

  Document document;
  std::string error;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  // The reader knows a number has ended once it has read the character after
  // it, which is not the number's.
  bool number_integer(number_integer_t v) override { return put(Value(v), number_end()); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v), number_end()); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v), number_end()); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (!top.keys.insert(k).second) {
      Position at = here();
      if (refuse_duplicates_) {
        error = "duplicate field `" + k + "` " + where(top.path) + at.text();
        return false;
      }
      document.duplicates.push_back({top.path, k, at});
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
  std::string_view text_;
  const size_t& read_;
  size_t max_nesting_;
  bool refuse_duplicates_;
  std::vector<Frame> stack_;
  std::string key_;

  // Counted on from where it was last asked, as reading only moves forward.
  Position here() {
    size_t end = std::min(read_, text_.size());
    for (; counted_ < end; ++counted_) {
      if (text_[counted_] == '\n') {
        last_line_end_ = position_;
        ++position_.line;
        position_.column = 0;
      } else {
        ++position_.column;
      }
    }
    return position_;
  }
  size_t counted_ = 0;
  Position position_;
  Position last_line_end_;  // where the line before the current one ended

  std::pair<Value*, std::string> slot() {
    if (stack_.empty()) return {&document.value, ""};
    Frame& top = stack_.back();
    if (top.value->is_object()) {
      std::string p = top.path.empty() ? key_ : top.path + "." + key_;
      return {&(*top.value)[key_], p};
    }
    size_t index = top.value->size();
    top.value->push_back(nullptr);
    return {&top.value->back(), index_path(top.path, index)};
  }
  bool put(Value v, std::optional<Position> end = std::nullopt) {
    auto [target, path] = slot();
    *target = std::move(v);
    document.ends[path] = end ? *end : here();
    return true;
  }
  Position number_end() {
    size_t end = std::min(read_, text_.size());
    if (end == 0 || std::isdigit(static_cast<unsigned char>(text_[end - 1]))) return here();
    Position before = here();
    // The character after the number is on the same line unless it is a line's end.
    if (text_[end - 1] == '\n') return last_line_end_;
    --before.column;
    return before;
  }
  bool open(Value v) {
    if (stack_.size() >= max_nesting_) {
      error = "recursion limit exceeded" + here().text();
      return false;
    }
    auto [target, path] = slot();
    *target = std::move(v);
    stack_.push_back(Frame{target, std::move(path), {}});
    return true;
  }
  bool close() {
    document.ends[stack_.back().path] = here();
    stack_.pop_back();
    return true;
  }
};

Result<Document> read(std::string_view text, size_t max_nesting, bool refuse_duplicates) {
  size_t read = 0;
  DocumentReader reader(text, read, max_nesting, refuse_duplicates);
  CountingIterator first(text.data(), &read), last(text.data() + text.size(), nullptr);
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return failure(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.document);
}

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
  throw FieldError("invalid type: " + type_name(v) + ", expected " + expected + " " + where(path), path);
}

}  // namespace

std::string where(const std::string& path) { return path.empty() ? "at the top level" : "at " + path; }

std::string index_path(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

std::string Position::text() const {
  return ", line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value> read_strict(std::string_view text, size_t max_nesting) {
  auto document = read(text, max_nesting, true);
  if (!document) return document.failed();
  return std::move(document->value);
}

std::optional<std::string> Document::repeated(
    const std::function<bool(const std::string& object, const std::string& key)>& listed) const {
  for (const auto& duplicate : duplicates) {
    std::string pattern;
    bool index = false;
    for (char c : duplicate.object) {
      if (c == '[') index = true;
      if (!index || c == '[' || c == ']') pattern.push_back(c);
      if (c == ']') index = false;
    }
    if (listed(pattern, duplicate.key))
      return "duplicate field `" + duplicate.key + "` " + where(duplicate.object) + duplicate.at.text();
  }
  return std::nullopt;
}

Result<Document> read_document(std::string_view text) { return read(text, kMaxNesting, false); }

std::string Document::located(const FieldError& error) const {
  auto it = ends.find(error.path());
  return std::string(error.what()) + (it == ends.end() ? std::string() : it->second.text());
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
  throw FieldError("missing field `" + std::string(key) + "` " + where(path), path);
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
    throw FieldError("unknown field `" + it.key() + "`, expected one of " + expected + " " + where(path_), path_of(it.key()));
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
                   " " + where(path), path);
}

uint32_t as_u32(const Value& value, const std::string& path) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
    throw FieldError("invalid value: integer `" + value.dump() + "`, expected u32 " + where(path), path);
  }
  if (value.is_number_integer())
    throw FieldError("invalid value: integer `" + value.dump() + "`, expected u32 " + where(path), path);
  wrong_type(value, "u32", path);
}

}  // namespace ombrel_desktop::extensions::json
