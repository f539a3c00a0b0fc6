#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/extensions/ids.hpp"
#include "app/extensions/manifest.hpp"

using namespace ombrel_desktop::extensions;
using nlohmann::json;

namespace {

json base() {
  return json::parse(R"({
    "name": "tools", "publisher": "acme", "version": "1.2.3", "main": "./main.js",
    "engines": {"ombrel": "^0.1"},
    "contributes": {"commands": [{"command": "run", "title": "Run"}]}
  })");
}

// The message without the line and column that end it (tested on their own).
std::string parse_error(const json& manifest) {
  auto parsed = package::parse(manifest.dump());
  if (parsed) return std::string();
  std::string text = parsed.error();
  auto at = text.rfind(", line 1 column ");
  return at == std::string::npos ? text : text.substr(0, at);
}

json layout(const std::string& id) {
  return json{{"id", id}, {"title", "Grid"}, {"entry", "./layouts/grid.js"}, {"exportName", "$grid"}, {"apiVersion", 1}};
}

}  // namespace

TEST(Manifest, AcceptsWellFormedManifests) {
  auto m = package::parse(base().dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ("acme.tools", m->id());
  EXPECT_EQ("tools", m->display_name());
  auto paths = m->paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ((std::vector<std::string_view>{"package.json", "main.js"}), *paths);

  // Keys not listed are ignored at every level; null optional members count as absent.
  json extra = base();
  extra["description"] = "x";
  extra["contributes"]["commands"][0]["icon"] = "y";
  extra["displayName"] = nullptr;
  extra["files"] = {"main.js", "./lib/a.js"};
  auto with_extra = package::parse(extra.dump());
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_EQ((std::vector<std::string_view>{"package.json", "main.js", "lib/a.js"}), *with_extra->paths());

  // Appearance alone, with one sound and no themes, needs no main.
  json appearance = base();
  appearance.erase("main");
  appearance["contributes"] = {{"questAppearance", {{"apiVersion", 1}, {"license", "CC0"}, {"sounds", {json::object()}}}}};
  EXPECT_TRUE(package::parse(appearance.dump()));

  // Ids: a dot inside and a leading digit are fine; 64 layouts are fine.
  json ids = base();
  ids["name"] = "9tools.v2";
  ids["files"] = {"layouts/grid.js"};
  for (int i = 0; i < 64; ++i) ids["contributes"]["windowLayouts"].push_back(layout("l" + std::to_string(i)));
  auto many = package::parse(ids.dump());
  EXPECT_TRUE(many) << many.error();
}

TEST(Manifest, EveryRuleHasItsMessage) {
  const std::string names = "Use valid lowercase package and publisher names, and a display name.";
  const std::string appearance_rule =
      "Declare Quest appearance API 1, an asset license and at least one theme or asset.";
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // exact, or a prefix when it ends with "*"
  };
  auto quest = [](json& m, json q) {
    m["contributes"]["questAppearance"] = q;
  };
  const Case cases[] = {
      {"upper-case name", [](json& m) { m["name"] = "Tools"; }, names},
      {"name starting with -", [](json& m) { m["name"] = "-tools"; }, names},
      {"empty name", [](json& m) { m["name"] = ""; }, names},
      {"id of 81 bytes", [](json& m) { m["publisher"] = std::string(60, 'p'), m["name"] = std::string(20, 'n'); }, names},
      {"blank display name", [](json& m) { m["displayName"] = "   "; }, names},
      {"bad version", [](json& m) { m["version"] = "v1.2.3"; }, "unexpected character 'v' while parsing major version number"},
      {"requirement not met", [](json& m) { m["engines"]["ombrel"] = "0.1.33"; m["displayName"] = "Tools"; },
       "Tools needs Ombrel ^0.1.33. This build is 0.1.32."},
      {"missing engines", [](json& m) { m.erase("engines"); }, "missing field `engines` at the top level"},
      {"missing ombrel", [](json& m) { m["engines"] = json::object(); }, "missing field `ombrel` at engines"},
      {"commands without main", [](json& m) { m.erase("main"); },
       "Set main when contributing Desktop commands or a window drop provider."},
      {"nothing contributed", [](json& m) { m["contributes"] = json::object(); },
       "Declare a command, window drop provider, speech recognizer, window layout or Quest appearance."},
      {"65 themes", [&](json& m) { quest(m, {{"apiVersion", 1}, {"license", "MIT"}, {"themes", json(std::vector<json>(65, json::object()))}}); },
       appearance_rule},
      {"appearance API 2", [&](json& m) { quest(m, {{"apiVersion", 2}, {"license", "MIT"}, {"mics", {json::object()}}}); }, appearance_rule},
      {"blank license", [&](json& m) { quest(m, {{"apiVersion", 1}, {"license", " "}, {"mics", {json::object()}}}); }, appearance_rule},
      {"no assets", [&](json& m) { quest(m, {{"apiVersion", 1}, {"license", "MIT"}}); }, appearance_rule},
      {"recognizer twice", [](json& m) { m["contributes"]["speechRecognizers"] = {"wispr-flow", "wispr-flow"}; },
       "Each speech recognizer can be contributed only once per extension."},
      {"unknown recognizer", [](json& m) { m["contributes"]["speechRecognizers"] = {"whisper"}; },
       "unknown variant `whisper`, expected `wispr-flow` at contributes.speechRecognizers[0]"},
      {"duplicate command", [](json& m) { m["contributes"]["commands"].push_back({{"command", "run"}, {"title", "Again"}}); },
       "Invalid or duplicate command: run"},
      {"blank title", [](json& m) { m["contributes"]["commands"][0]["title"] = ""; }, "Invalid or duplicate command: run"},
      {"duplicate bundle id", [](json& m) {
         m["contributes"]["windowDropProviders"] = {{{"id", "a"}, {"appBundleId", "com.x"}}, {{"id", "b"}, {"appBundleId", "com.x"}}};
       }, "Invalid or duplicate window drop provider: com.x"},
      {"bundle id without dot", [](json& m) { m["contributes"]["windowDropProviders"] = {{{"id", "a"}, {"appBundleId", "comx"}}}; },
       "Invalid or duplicate window drop provider: comx"},
      {"unknown kind", [](json& m) {
         m["contributes"]["windowDropProviders"] = {{{"id", "a"}, {"appBundleId", "com.x"}, {"kind", "window"}}};
       }, "unknown variant `window`, expected `browser-tab` at contributes.windowDropProviders[0].kind"},
      {"case-only duplicate files", [](json& m) { m["files"] = {"a.js", "A.js"}; },
       "The package has invalid, duplicate or too many file paths."},
      {"dot-dot file", [](json& m) { m["files"] = {"lib/../x.js"}; }, "The package has invalid, duplicate or too many file paths."},
      {"leading slash", [](json& m) { m["files"] = {"/x.js"}; }, "The package has invalid, duplicate or too many file paths."},
      {"trailing slash", [](json& m) { m["files"] = {"lib/"}; }, "The package has invalid, duplicate or too many file paths."},
      {"backslash", [](json& m) { m["files"] = {"lib\\x.js"}; }, "The package has invalid, duplicate or too many file paths."},
      {"65 layouts", [](json& m) {
         m["files"] = {"layouts/grid.js"};
         for (int i = 0; i < 65; ++i) m["contributes"]["windowLayouts"].push_back(layout("l" + std::to_string(i)));
       }, "Declare at most 64 window layouts."},
      {"layout entry .mjs", [](json& m) {
         m["files"] = {"layouts/grid.mjs"};
         auto l = layout("grid"); l["entry"] = "layouts/grid.mjs";
         m["contributes"]["windowLayouts"] = {l};
       }, "Invalid window layout: grid. Use API 1 and a declared bundled JavaScript entry."},
      {"layout entry undeclared", [](json& m) { m["contributes"]["windowLayouts"] = {layout("grid")}; },
       "Invalid window layout: grid. Use API 1 and a declared bundled JavaScript entry."},
      {"export name with -", [](json& m) {
         m["files"] = {"layouts/grid.js"};
         auto l = layout("grid"); l["exportName"] = "my-grid";
         m["contributes"]["windowLayouts"] = {l};
       }, "Invalid window layout: grid. Use API 1 and a declared bundled JavaScript entry."},
      {"export name with digit first", [](json& m) {
         m["files"] = {"layouts/grid.js"};
         auto l = layout("grid"); l["exportName"] = "1grid";
         m["contributes"]["windowLayouts"] = {l};
       }, "Invalid window layout: grid. Use API 1 and a declared bundled JavaScript entry."},
      {"title of 101 characters", [](json& m) {
         m["files"] = {"layouts/grid.js"};
         auto l = layout("grid"); std::string t; for (int i = 0; i < 101; ++i) t += "é"; l["title"] = t;
         m["contributes"]["windowLayouts"] = {l};
       }, "Invalid window layout: grid. Use API 1 and a declared bundled JavaScript entry."},
      {"wrong type", [](json& m) { m["version"] = 3; }, "invalid type: integer `3`, expected a string at version"},
      {"negative API version", [](json& m) {
         m["files"] = {"layouts/grid.js"};
         auto l = layout("grid"); l["apiVersion"] = -1;
         m["contributes"]["windowLayouts"] = {l};
       }, "invalid value: integer `-1`, expected u32 at contributes.windowLayouts[0].apiVersion"},
  };
  for (const auto& c : cases) {
    json m = base();
    c.change(m);
    EXPECT_EQ(c.message, parse_error(m)) << c.what;
  }
}

TEST(Manifest, StrictReadingOfTheText) {
  EXPECT_EQ("duplicate field `name` at the top level, line 1 column 18",
            package::parse(R"({"name":"a","name":"b"})").error());
  EXPECT_EQ("duplicate field `title` at contributes.commands[0], line 2 column 36",
            package::parse("{\"contributes\":\n  {\"commands\":[{\"title\":\"a\", \"title\":\"b\"}]}}").error());
  // A key the manifest does not read is ignored, also when it is written twice.
  json repeated = base();
  std::string with_keys = repeated.dump();
  with_keys.insert(1, R"("description":"a","description":"b",)");
  with_keys.insert(with_keys.find(R"("command":"run")"), R"("icon":1,"icon":2,)");
  auto with_repeats = package::parse(with_keys);
  EXPECT_TRUE(with_repeats) << with_repeats.error();
  auto trailing = package::parse(base().dump() + " x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(std::string::npos, trailing.error().find("line 1")) << trailing.error();

  // 65,536 bytes are read, one more is refused.
  std::string text = base().dump();
  std::string padded = text.substr(0, text.size() - 1) + std::string(65'536 - text.size(), ' ') + "}";
  ASSERT_EQ(65'536u, padded.size());
  EXPECT_TRUE(package::parse(padded));
  EXPECT_EQ("package.json is larger than 64 KiB.", package::parse(padded + " ").error());
}

// Errors of the manifest's fields end with where the value in question ends
// in the text (for a missing field, the end of its object).
TEST(Manifest, FieldErrorsNameTheLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string head = "{\n  \"name\": \"tools\",\n  \"publisher\": \"acme\",\n";
  const std::vector<Case> cases = {
      {head + "  \"version\": 3\n}", "invalid type: integer `3`, expected a string at version, line 4 column 14"},
      {head + "  \"version\": \"1.0.0\"\n}", "missing field `engines` at the top level, line 5 column 1"},
      {head + "  \"version\": \"1.0.0\",\n  \"engines\": {\"ombrel\": [1]}\n}",
       "invalid type: sequence, expected a string at engines.ombrel, line 5 column 27"},
      {"{\"name\": \"a\",\n\"name\": \"b\"}", "duplicate field `name` at the top level, line 2 column 6"},
  };
  for (const auto& c : cases) {
    auto parsed = package::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(c.message, parsed.error()) << c.text;
  }
  // A syntax error says where it is in the reader's own words.
  auto broken = package::parse(head + "  \"version\": }");
  ASSERT_FALSE(broken);
  EXPECT_NE(std::string::npos, broken.error().find("line 4, column 14")) << broken.error();
}

TEST(Manifest, IdsAndPackagePaths) {
  for (const char* ok : {"a", "0", "a.b-c", "tools.v2"}) EXPECT_TRUE(valid_id(ok)) << ok;
  for (const char* bad : {"", "-a", ".a", "A", "a_b", "a b", "é"}) EXPECT_FALSE(valid_id(bad)) << bad;
  EXPECT_TRUE(valid_id(std::string(80, 'a')));
  EXPECT_FALSE(valid_id(std::string(81, 'a')));
  for (const char* ok : {"a.js", "dir/My File_1.ts", "..a/b"}) EXPECT_TRUE(package::safe_path(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "a\\b", "c:a", "é.js"})
    EXPECT_FALSE(package::safe_path(bad)) << bad;
  EXPECT_TRUE(package::safe_path(std::string(255, 'a')));
  EXPECT_FALSE(package::safe_path(std::string(256, 'a')));
}
