#include "terminal/documents/document_reading.hpp"

#include <charconv>
#include <cstdio>

namespace pelk_bridge::protocol {

namespace reading {

namespace {

std::string quotedText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string floatText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 1 -> 1.0; inf/nan stay
  return s;
}

[[noreturn]] void raise(std::string message) { throw ReadError{std::move(message)}; }

}  // namespace

bool is_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::uint64_t as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + floatText(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quotedText(value.get_ref<const std::string&>());
    default: return "byte array";
  }
}

void missing_field(std::string_view key) { raise("missing field `" + std::string(key) + "`"); }

void invalid_type(const Json& value, std::string_view expected) {
  raise("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_value(const Json& value, std::string_view expected) {
  raise("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  raise("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void unknown_variant(std::string_view met, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(met) + "`, ";
  if (names.empty()) {
    text += "there are no variants";
  } else {
    text += "expected ";
    if (names.size() == 1) {
      text += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
      text += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
      text += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += "`" + std::string(names[i]) + "`";
      }
    }
  }
  raise(std::move(text));
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string read_text(const Json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

namespace {
std::uint64_t readUnsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_float() || !value.is_number()) invalid_type(value, name);
  if (!is_unsigned(value) || as_unsigned(value) > max) invalid_value(value, name);
  return as_unsigned(value);
}
}  // namespace

std::uint16_t read_u16(const Json& value) {
  return static_cast<std::uint16_t>(readUnsigned(value, 0xffff, "u16"));
}

std::uint32_t read_u32(const Json& value) {
  return static_cast<std::uint32_t>(readUnsigned(value, 0xffffffffu, "u32"));
}

double read_f64(const Json& value) {
  if (!value.is_number()) invalid_type(value, "f64");
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  return static_cast<double>(value.get<std::int64_t>());
}

std::uint64_t read_decimal(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.empty()) raise("cannot parse integer from empty string");
    std::size_t i = s[0] == '+' ? 1 : 0;
    if (i == s.size()) raise("invalid digit found in string");
    std::uint64_t n = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c < '0' || c > '9') raise("invalid digit found in string");
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) raise("number too large to fit in target type");
      n = n * 10 + digit;
    }
    return n;
  }
  if (is_unsigned(value)) return as_unsigned(value);
  raise("data did not match any variant of untagged enum Num");
}

std::size_t read_name(const Json& value, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& text) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    unknown_variant(text, names);
  };
  if (value.is_string()) return lookup(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) invalid_value(value, "map with a single key");
    auto entry = value.begin();
    const std::size_t index = lookup(entry.key());
    const Json& unit = entry.value();
    if (!(unit.is_null() || (unit.is_object() && unit.empty()))) invalid_type(unit, "unit");
    return index;
  }
  invalid_type(value, "string or map");
}

Chosen read_tag(const Json& value, Form form, const UnionNames& names) {
  const Json* tag = nullptr;
  Source source{&value};
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) missing_field("kind");
    tag = &*it;
    source.skip_kind = true;
  } else if (value.is_array()) {
    if (value.empty()) missing_field("kind");
    tag = &value[0];
    source.offset = 1;
  } else {
    invalid_type(value, names.type_text);
  }

  if (tag->is_string()) {
    const std::string& text = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.tags.size(); ++i)
      if (names.tags[i] == text) return {i, source};
    if (names.has_other) return {names.tags.size(), source};
    unknown_variant(text, names.tags);
  }
  if (form == Form::Buffered && tag->is_number() && !tag->is_number_float() && is_unsigned(*tag)) {
    const std::uint64_t n = as_unsigned(*tag);
    if (n < names.tags.size()) return {static_cast<std::size_t>(n), source};
    if (names.has_other) return {names.tags.size(), source};
    invalid_value(*tag, "variant index 0 <= i < " + std::to_string(names.tags.size()));
  }
  invalid_type(*tag, "variant identifier");
}

void read_other(const Source& source) {
  const Json& v = *source.value;
  if (v.is_array() && v.size() > source.offset)
    invalid_length(v.size() - source.offset, elements_in_sequence(0));
}

}  // namespace reading

Result<std::uint64_t, ReadError> decimal(const Json& value) {
  try {
    return reading::read_decimal(value);
  } catch (ReadError& error) {
    return fail(std::move(error));
  }
}

}  // namespace pelk_bridge::protocol
