#include "common/json_reading.hpp"

#include <vector>

namespace ombrel {

namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser (whose reading loop keeps its
// own stack rather than recursing), and also counts nesting and keeps -0 a
// floating-point number.
template <class Value>
class Builder : public nlohmann::json_sax<Value> {
 public:
  using json = Value;
  using typename nlohmann::json_sax<Value>::number_integer_t;
  using typename nlohmann::json_sax<Value>::number_unsigned_t;
  using typename nlohmann::json_sax<Value>::number_float_t;
  using typename nlohmann::json_sax<Value>::string_t;
  using typename nlohmann::json_sax<Value>::binary_t;
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override {
    // Only "-0" arrives here with the value 0: the lexer gives every other
    // non-negative integer to number_unsigned.
    if (v == 0) return put(json(-0.0));
    return put(json(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(place(json(json::value_t::object)));
    return true;
  }
  bool key(string_t& k) override {
    // A repeated key: the later value replaces the earlier one.
    slot_ = &(*stack_.back())[k];
    *slot_ = nullptr;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(place(json(json::value_t::array)));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    if (auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) syntaxError.emplace(*syntax);
    return false;
  }

  std::optional<nlohmann::json::parse_error> syntaxError;

 private:
  bool enter() {
    if (static_cast<int>(stack_.size()) + 1 > kMaxJsonNesting) {
      error = kJsonTooDeep;
      return false;
    }
    return true;
  }
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }

  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

template <class Value>
std::optional<Value> read(std::string_view text, std::string* error) {
  Builder<Value> builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    if (error) *error = builder.error.empty() ? std::string("invalid JSON") : builder.error;
    return std::nullopt;
  }
  return std::move(builder.root);
}

}  // namespace

std::optional<json> readJson(std::string_view text, std::string* error) { return read<json>(text, error); }

std::optional<nlohmann::ordered_json> readOrderedJson(std::string_view text, std::string* error) {
  return read<nlohmann::ordered_json>(text, error);
}

std::optional<json> readJsonObject(std::string_view text) {
  auto value = readJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

json readJsonOrThrow(std::string_view text) {
  Builder<json> builder;
  if (json::sax_parse(text, &builder, json::input_format_t::json, true)) return std::move(builder.root);
  if (builder.syntaxError) throw *builder.syntaxError;
  throw json::parse_error::create(101, 0, builder.error.empty() ? std::string("invalid JSON") : builder.error, nullptr);
}

json readJsonOrDiscarded(std::string_view text) {
  auto value = readJson(text);
  if (!value) return json(json::value_t::discarded);
  return std::move(*value);
}

}  // namespace ombrel
