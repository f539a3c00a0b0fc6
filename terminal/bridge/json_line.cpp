#include "terminal/bridge/json_line.hpp"

#include <vector>

namespace pelk_bridge::protocol {

namespace {

using json = nlohmann::json;

// Builds the value like nlohmann's own DOM parser, and also counts nesting and
// keeps -0 a floating-point number.
class LineBuilder : public nlohmann::json_sax<json> {
 public:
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
    json* made = place(json(json::value_t::object));
    stack_.push_back(made);
    return true;
  }
  bool key(string_t& k) override {
    // A repeated key: the later value replaces the earlier one.
    json& object = *stack_.back();
    slot_ = &object[k];
    *slot_ = nullptr;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    json* made = place(json(json::value_t::array));
    stack_.push_back(made);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool enter() {
    if (static_cast<int>(stack_.size()) + 1 > kMaxJsonNesting) {
      error = "recursion limit exceeded";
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

}  // namespace

Result<nlohmann::json, std::string> parse_line(std::string_view line) {
  LineBuilder builder;
  const bool ok = json::sax_parse(line, &builder, json::input_format_t::json, true);
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

}  // namespace pelk_bridge::protocol
