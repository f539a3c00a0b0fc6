// The rules every terminal service document is read by: line parsing,
// scalars, decimal, names, records in both forms, tagged unions.
#include <gtest/gtest.h>

#include "terminal/documents/item_decoding.hpp"
#include "terminal/documents/json_line.hpp"

namespace {

using namespace pelk_bridge;
using namespace pelk_bridge::protocol;
using pelk_bridge::model::CursorStyle;

Json J(std::string_view text) {
  auto parsed = parse_line(text);
  if (!parsed) ADD_FAILURE() << "does not parse: " << text << ": " << parsed.error();
  return parsed ? *parsed : Json();
}

// "" when the read succeeds, else the error text.
template <class T>
std::string errorOf(std::string_view text, Form form = Form::Parsed) {
  auto result = read_document<T>(J(text), form);
  return result ? std::string() : result.error().message;
}

template <class T>
T readOk(std::string_view text, Form form = Form::Parsed) {
  auto result = read_document<T>(J(text), form);
  if (!result) {
    ADD_FAILURE() << text << ": " << result.error().message;
    return T{};
  }
  return std::move(result).value();
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonLine, NestingNumbersAndRepeatedKeys) {
  EXPECT_TRUE(parse_line(nested(127)));
  auto deep = parse_line(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // Every level counts, objects and the envelope included.
  std::string envelope = "{\"item\":" + nested(126) + "}";
  EXPECT_TRUE(parse_line(envelope));
  EXPECT_EQ(parse_line("{\"item\":" + nested(127) + "}").error(), "recursion limit exceeded");

  Json numbers = J(R"([1, 1.0, 1e0, -0, -5, 18446744073709551615, 18446744073709551616, -9223372036854775809])");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  EXPECT_TRUE(numbers[1].is_number_float());
  EXPECT_TRUE(numbers[2].is_number_float());
  EXPECT_TRUE(numbers[3].is_number_float());
  EXPECT_TRUE(std::signbit(numbers[3].get<double>()));
  EXPECT_TRUE(numbers[4].is_number_integer() && !numbers[4].is_number_unsigned());
  EXPECT_TRUE(numbers[5].is_number_unsigned());
  EXPECT_TRUE(numbers[6].is_number_float());
  EXPECT_TRUE(numbers[7].is_number_float());

  EXPECT_EQ(J(R"({"a": 1, "b": 2, "a": {"x": 3}})"), Json::parse(R"({"a": {"x": 3}, "b": 2})"));
  EXPECT_TRUE(parse_line("{} \t\r\n"));
  EXPECT_FALSE(parse_line("{} x"));
  EXPECT_FALSE(parse_line("{} {}"));
  EXPECT_FALSE(parse_line(""));
  EXPECT_FALSE(parse_line("\"\xff\""));
}

TEST(DocumentReading, Scalars) {
  struct Case {
    std::string cols;  // the "cols" of a terminal (u16)
    std::string error;
  };
  const std::string head = R"({"id": "term_a_1", "title": "", "rows": 1, "running": true, "cols": )";
  const std::vector<Case> u16 = {
      {"65535", ""},
      {"0", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"1.0", "invalid type: floating point `1.0`, expected u16"},
      {"1e2", "invalid type: floating point `100.0`, expected u16"},
      {"-0", "invalid type: floating point `-0.0`, expected u16"},
      {"\"5\"", "invalid type: string \"5\", expected u16"},
      {"null", "invalid type: unit value, expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : u16) EXPECT_EQ(errorOf<model::TerminalDoc>(head + c.cols + "}"), c.error) << c.cols;

  // u32: image ids.
  EXPECT_EQ(errorOf<model::RenderImage>(R"({"id": 4294967295, "cols": 1, "rows": 1, "png_base64": ""})"), "");
  EXPECT_EQ(errorOf<model::RenderImage>(R"({"id": 4294967296, "cols": 1, "rows": 1, "png_base64": ""})"),
            "invalid value: integer `4294967296`, expected u32");

  // text, bool.
  EXPECT_EQ(errorOf<model::WorkspaceDoc>(R"({"id": 5, "name": "n", "index": 0, "focused": true})"),
            "invalid type: integer `5`, expected a string");
  for (const char* b : {"0", "1", "\"true\""})
    EXPECT_NE(errorOf<model::WorkspaceDoc>(std::string(R"({"id": "w", "name": "n", "index": 0, "focused": )") + b +
                                           "}")
                  .find("expected a boolean"),
              std::string::npos)
        << b;

  // f64: any number, an integer converted; no strings.
  auto column = readOk<model::LayoutColumn>(R"({"width": 1, "root": {"kind": "leaf", "pane_id": "p", "tab_ids": []}})");
  EXPECT_EQ(column.width, 1.0);
  EXPECT_EQ(errorOf<model::LayoutColumn>(R"({"width": "0.5", "root": {"kind": "leaf", "pane_id": "p", "tab_ids": []}})"),
            "invalid type: string \"0.5\", expected f64");
}

TEST(DocumentReading, Decimal) {
  struct Case {
    std::string json;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::string num = "data did not match any variant of untagged enum Num";
  const std::vector<Case> cases = {
      {R"("42")", 42, ""},
      {R"("+42")", 42, ""},
      {R"("0042")", 42, ""},
      {"42", 42, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {R"("18446744073709551615")", UINT64_MAX, ""},
      {R"("18446744073709551616")", {}, "number too large to fit in target type"},
      {R"("")", {}, "cannot parse integer from empty string"},
      {R"(" 42")", {}, "invalid digit found in string"},
      {R"("-1")", {}, "invalid digit found in string"},
      {R"("4.0")", {}, "invalid digit found in string"},
      {R"("+")", {}, "invalid digit found in string"},
      {R"("-")", {}, "invalid digit found in string"},
      {"-1", {}, num},
      {"4.0", {}, num},
      {"18446744073709551616", {}, num},
      {"true", {}, num},
      {"null", {}, num},
      {"[]", {}, num},
  };
  for (const auto& c : cases) {
    auto result = decimal(J(c.json));
    if (c.value) {
      ASSERT_TRUE(result) << c.json << ": " << result.error().message;
      EXPECT_EQ(*result, *c.value) << c.json;
    } else {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().message, c.error) << c.json;
    }
  }
}

TEST(DocumentReading, Names) {
  const std::string names = "expected one of `block`, `underline`, `bar`";
  struct Case {
    std::string json;
    std::optional<CursorStyle> style;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("bar")", CursorStyle::Bar, ""},
      {R"({"bar": null})", CursorStyle::Bar, ""},
      {R"({"bar": {}})", CursorStyle::Bar, ""},
      {R"("underline")", CursorStyle::Underline, ""},
      {R"("Bar")", {}, "unknown variant `Bar`, " + names},
      {R"("beam")", {}, "unknown variant `beam`, " + names},
      {R"({"beam": null})", {}, "unknown variant `beam`, " + names},
      {R"({"bar": 1})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"bar": {"x": 1}})", {}, "invalid type: map, expected unit"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"({"bar": null, "block": null})", {}, "invalid value: map, expected map with a single key"},
      {"2", {}, "invalid type: integer `2`, expected string or map"},
      {"null", {}, "invalid type: unit value, expected string or map"},
  };
  for (const auto& c : cases) {
    auto result = read_document<CursorStyle>(J(c.json));
    if (c.style) {
      ASSERT_TRUE(result) << c.json << ": " << result.error().message;
      EXPECT_EQ(*result, *c.style);
    } else {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().message, c.error) << c.json;
    }
  }
  EXPECT_EQ(errorOf<model::SplitDirection>(R"("up")"), "unknown variant `up`, expected `horizontal` or `vertical`");
}

TEST(DocumentReading, RecordsByKeyAndByPosition) {
  // Unknown keys are skipped whatever their value; letter case matters.
  auto pane = readOk<model::PaneDoc>(
      R"({"id": "p", "screen_id": "s", "focused": false, "zoomed": [1, {"x": null}], "Name": 5})");
  EXPECT_FALSE(pane.name);
  // Optional: absent and null give none, a wrong kind fails.
  EXPECT_FALSE(readOk<model::PaneDoc>(R"({"id": "p", "screen_id": "s", "name": null, "focused": true})").name);
  EXPECT_EQ(errorOf<model::PaneDoc>(R"({"id": "p", "screen_id": "s", "name": 5, "focused": true})"),
            "invalid type: integer `5`, expected a string");
  // Defaulted: absent gives the default, null fails.
  EXPECT_FALSE(readOk<model::RenderCursor>(R"({"x": 0, "y": 0})").visible);
  EXPECT_EQ(errorOf<model::RenderCursor>(R"({"x": 0, "y": 0, "visible": null})"),
            "invalid type: unit value, expected a boolean");
  // Several required fields missing: the first in declaration order.
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"({"running": true})"), "missing field `id`");
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"({"id": "t", "running": true})"), "missing field `title`");
  // Values are read in key order: "cols" fails before "title" would.
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"({"title": 1, "cols": -1, "id": "t", "rows": 1, "running": true})"),
            "invalid value: integer `-1`, expected u16");
  // Other JSON values.
  EXPECT_EQ(errorOf<model::TerminalDoc>("7"), "invalid type: integer `7`, expected struct TerminalDoc");
  EXPECT_EQ(errorOf<model::TerminalDoc>("null"), "invalid type: unit value, expected struct TerminalDoc");
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"("t")"), "invalid type: string \"t\", expected struct TerminalDoc");

  // Array form.
  auto terminal = readOk<model::TerminalDoc>(R"(["term_a_1", "zsh", 80, 24, true])");
  EXPECT_EQ(terminal, (model::TerminalDoc{"term_a_1", "zsh", 80, 24, true}));
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"(["term_a_1", "zsh", 80])"),
            "invalid length 3, expected struct TerminalDoc with 5 elements");
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"(["term_a_1", "zsh", 80, 24, true, 1])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"(["term_a_1", "zsh", 80, 24, true, 1])", Form::Buffered),
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(errorOf<RawLayoutDocument>(R"([{"kind": "leaf", "pane_id": "p", "tab_ids": []}, 1])", Form::Buffered),
            "invalid length 2, expected 1 element in sequence");
  // Elements are read before the length is judged.
  EXPECT_EQ(errorOf<model::TerminalDoc>(R"([1])"), "invalid type: integer `1`, expected a string");
  // An optional element may be null or left off at the end.
  auto run = readOk<model::RenderRun>(R"(["hello"])");
  EXPECT_EQ(run, (model::RenderRun{"hello", {}, {}, 0, {}, {}}));
  EXPECT_EQ(readOk<model::RenderRun>(R"(["x", null, "#000000"])").bg, "#000000");
  EXPECT_EQ(errorOf<model::RenderRun>("[]"), "invalid length 0, expected struct RenderRun with 6 elements");
}

TEST(DocumentReading, TaggedUnions) {
  struct Case {
    std::string json;
    Form form;
    std::string error;  // "" = reads
  };
  const std::string layoutTags = "expected one of `leaf`, `split`, `stack`, `viewport`";
  const std::vector<Case> layouts = {
      {R"({"kind": "leaf", "pane_id": "p", "tab_ids": []})", Form::Parsed, ""},
      {R"({"tab_ids": [], "pane_id": "p", "kind": "leaf"})", Form::Parsed, ""},
      {R"(["leaf", "p", []])", Form::Parsed, ""},
      {R"({"kind": 0, "pane_id": "p", "tab_ids": []})", Form::Buffered, ""},
      {R"({"kind": 0, "pane_id": "p", "tab_ids": []})", Form::Parsed,
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind": 4})", Form::Buffered, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind": -1})", Form::Buffered, "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind": 1.0})", Form::Buffered, "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind": null})", Form::Buffered, "invalid type: unit value, expected variant identifier"},
      {R"({"kind": "Leaf", "pane_id": "p", "tab_ids": []})", Form::Parsed, "unknown variant `Leaf`, " + layoutTags},
      {R"({"pane_id": "p"})", Form::Parsed, "missing field `kind`"},
      {"[]", Form::Parsed, "missing field `kind`"},
      {"\"leaf\"", Form::Parsed, "invalid type: string \"leaf\", expected internally tagged enum Layout"},
      {R"(["leaf", "p"])", Form::Parsed, "invalid length 1, expected struct variant Layout::Leaf with 3 elements"},
      {R"(["leaf", "p", [], null, 1])", Form::Parsed, "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : layouts) {
    const std::string error = errorOf<model::Layout>(c.json, c.form);
    EXPECT_EQ(error, c.error) << c.json;
  }

  // Unions with a catch-all: unknown tags and large numbers read as Other,
  // which takes nothing after its tag in the array form.
  auto other = readOk<RawChange>(R"({"kind": "rename", "x": 1})");
  EXPECT_TRUE(std::holds_alternative<RawChange::Other>(other.value));
  EXPECT_TRUE(std::holds_alternative<RawChange::Other>(readOk<RawChange>(R"({"kind": 7})", Form::Buffered).value));
  EXPECT_TRUE(std::holds_alternative<RawChange::Delete>(
      readOk<RawChange>(R"({"kind": 1, "resource": "pane", "id": "p"})", Form::Buffered).value));
  EXPECT_TRUE(std::holds_alternative<RawChange::Other>(readOk<RawChange>(R"(["rename"])").value));
  EXPECT_EQ(errorOf<RawChange>(R"(["rename", 1, 2])"), "invalid length 2, expected 0 elements in sequence");
  EXPECT_EQ(errorOf<RawChange>(R"({"kind": "upsert", "resource": "pane"})"), "missing field `value`");
  EXPECT_EQ(errorOf<RawChange>(R"(["delete", "pane"])"),
            "invalid length 1, expected struct variant RawChange::Delete with 2 elements");
  EXPECT_EQ(errorOf<RawEvent>("5"), "invalid type: integer `5`, expected internally tagged enum RawEvent");
  EXPECT_EQ(errorOf<RawEvent>(R"({"kind": "snapshot"})"), "missing field `snapshot`");
  EXPECT_EQ(errorOf<RawEvent>(R"({"snapshot": {}})"), "missing field `kind`");
  EXPECT_EQ(errorOf<RawEvent>(R"({"kind": 1})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_TRUE(std::holds_alternative<RawEvent::Other>(readOk<RawEvent>(R"({"kind": "hello"})").value));
  EXPECT_TRUE(std::holds_alternative<RawEvent::Snapshot>(readOk<RawEvent>(R"(["snapshot", {}])").value));
  EXPECT_EQ(errorOf<RawAttachItem>(R"({"kind": 2, "scroll": {"offset": 1, "at_bottom": true}})"),
            "invalid type: integer `2`, expected variant identifier");
  // A null value of an upsert is present and kept.
  auto upsert = readOk<RawChange>(R"({"kind": "upsert", "resource": "pane", "value": null})");
  ASSERT_TRUE(std::holds_alternative<RawChange::Upsert>(upsert.value));
  EXPECT_TRUE(std::get<RawChange::Upsert>(upsert.value).value.is_null());
}

}  // namespace
