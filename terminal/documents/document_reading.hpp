#pragma once
// How the terminal service's documents are read into typed records.
//
// A record is read from an object by key (unknown keys skipped, a missing
// required key reported) or from an array by position. A tagged union is an
// object whose "kind" key names the variant, or an array whose first element
// does. Every field has a kind (text, bool, u16, u32, f64, decimal, name,
// list, record, union, JSON value) and a presence class (required, optional,
// defaulted). A read returns the whole value or one ReadError, whose message
// follows fixed forms ("missing field `id`", "invalid type: ..., expected
// ...").
//
// A value is read either as parsed from a line (Form::Parsed) or from the
// buffered copy a union makes of its variant's content (Form::Buffered); the
// two differ only in whether a union tag may be a number and in the text of
// the over-long-array error.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/protocol/result.hpp"

namespace pelk_bridge::protocol {

using Json = nlohmann::json;

enum class Form { Parsed, Buffered };

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

// Reads a document of type T. Every record, union and enum of the session,
// layout, render and item documents has a reader.
template <class T>
T read_value(const Json& value, Form form);

template <class T>
Result<T, ReadError> read_document(const Json& value, Form form = Form::Parsed) {
  try {
    return read_value<T>(value, form);
  } catch (ReadError& error) {
    return fail(std::move(error));
  }
}

// The decimal field kind: a non-negative JSON integer, or a string of ASCII
// digits with an optional leading "+".
Result<std::uint64_t, ReadError> decimal(const Json& value);

// ---------------------------------------------------------------------------
// The machinery the record readers are built from. Readers throw ReadError;
// read_document turns that into a Result.
namespace reading {

// How a value met is written inside an error: "unit value", "sequence",
// "map", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"".
std::string unexpected(const Json& value);

[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void invalid_type(const Json& value, std::string_view expected);
[[noreturn]] void invalid_value(const Json& value, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view met, std::span<const std::string_view> names);

// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

bool is_unsigned(const Json& value);  // a non-negative integer
std::uint64_t as_unsigned(const Json& value);

std::string read_text(const Json& value);
bool read_bool(const Json& value);
std::uint16_t read_u16(const Json& value);
std::uint32_t read_u32(const Json& value);
double read_f64(const Json& value);
std::uint64_t read_decimal(const Json& value);
// Index of the name among `names`.
std::size_t read_name(const Json& value, std::span<const std::string_view> names);

template <class E, std::size_t N>
E read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  return static_cast<E>(read_name(value, names));
}

template <class T, class ReadElement>
std::vector<T> read_list(const Json& value, Form form, ReadElement readElement) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) out.push_back(readElement(element, form));
  return out;
}

inline std::vector<std::string> read_text_list(const Json& value, Form form) {
  return read_list<std::string>(value, form, [](const Json& v, Form) { return read_text(v); });
}

enum class Presence { Required, Optional, Defaulted };

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  void (*read)(R& record, const Json& value, Form form);
};

// What a record is called in errors: "struct RawScreen" and
// "struct RawScreen with 6 elements" (or "struct variant Layout::Split with 4
// elements").
struct RecordNames {
  std::string_view type_text;
  std::string_view short_text;
};

// Where a record's entries are: a whole object or array, or the rest of a
// union's object (without "kind") or array (after the tag).
struct Source {
  const Json* value;
  bool skip_kind = false;
  std::size_t offset = 0;
};

template <class R, std::size_t N>
R read_record(const Source& source, Form form, const RecordNames& names,
              const std::array<Field<R>, N>& fields) {
  const Json& v = *source.value;
  R record{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // Entries in ascending byte order of their keys.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (source.skip_kind && key == "kind") continue;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        seen[i] = true;
        const Json& value = it.value();
        if (!(fields[i].presence == Presence::Optional && value.is_null())) fields[i].read(record, value, form);
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].presence == Presence::Required && !seen[i]) missing_field(fields[i].key);
    return record;
  }
  if (v.is_array()) {
    const std::size_t count = v.size() - source.offset;
    for (std::size_t i = 0; i < N; ++i) {
      if (i < count) {
        const Json& value = v[source.offset + i];
        if (fields[i].presence == Presence::Optional && value.is_null()) continue;
        fields[i].read(record, value, form);
      } else if (fields[i].presence == Presence::Required) {
        invalid_length(i, names.short_text);
      }
    }
    if (count > N)
      invalid_length(count, form == Form::Buffered ? elements_in_sequence(N) : std::string("fewer elements in array"));
    return record;
  }
  invalid_type(v, names.type_text);
}

template <class R, std::size_t N>
R read_record(const Json& value, Form form, const RecordNames& names, const std::array<Field<R>, N>& fields) {
  return read_record(Source{&value}, form, names, fields);
}

// A tagged union's description: "internally tagged enum Layout", its variant
// tags in order, and whether a catch-all `Other` follows them.
struct UnionNames {
  std::string_view type_text;
  std::span<const std::string_view> tags;
  bool has_other;
};

struct Chosen {
  std::size_t index;  // == tags.size() for `Other`
  Source source;      // the variant's entries, read in Form::Buffered
};

Chosen read_tag(const Json& value, Form form, const UnionNames& names);

// The `Other` variant: anything in an object, nothing after the tag in an
// array.
void read_other(const Source& source);

}  // namespace reading

}  // namespace pelk_bridge::protocol
