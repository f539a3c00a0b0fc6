#include <gtest/gtest.h>

#include <cstdlib>

#include "app/extensions/api_declarations.hpp"
#include "app/extensions/inventory.hpp"
#include "tests/support/extension_packages.hpp"

using namespace ombrel_desktop::extensions;
using namespace ombrel_desktop::extensions::testing;

namespace {

std::string local_manifest(const std::string& name, const std::string& commands) {
  return R"({"apiVersion": 1, "name": ")" + name + R"(", "commands": [)" + commands + "]}";
}

std::string command(const std::string& id, const std::string& entry = "run.ts", const std::string& title = "Run") {
  return R"({"id": ")" + id + R"(", "title": ")" + title + R"(", "entry": ")" + entry + R"("})";
}

}  // namespace

TEST(Inventory, ListsEnabledDisabledAndBrokenFolders) {
  Folders f;
  auto empty = list(f.extensions);
  ASSERT_TRUE(empty);
  EXPECT_EQ(R"({"extensions":[],"errors":[]})", to_json(*empty).dump());

  auto local = [&](const fs::path& folder, const std::string& manifest_text) {
    write_file(folder / "ombrel-extension.json", manifest_text);
    write_file(folder / "run.ts", "console.log(1);");
  };
  local(f.extensions / "a", local_manifest("B", command("run")));
  local(f.extensions / "z", local_manifest("A", command("run")));
  local(f.extensions / "y", local_manifest("A", command("run")));
  local(disabled_directory(f.extensions) / "off", local_manifest("Off", command("run")));
  local(f.extensions / "My-Ext", local_manifest("x", command("run")));
  local(f.extensions / "-x", local_manifest("x", command("run")));
  local(f.extensions / std::string(81, 'a'), local_manifest("x", command("run")));
  local(f.extensions / "dup", local_manifest("x", command("run") + "," + command("run")));
  local(f.extensions / "extra", R"({"apiVersion": 1, "name": "x", "description": "", "commands": []})");
  local(f.extensions / "api2", R"({"apiVersion": 2, "name": "x", "commands": []})");
  local(f.extensions / "blank", local_manifest(" ", command("run")));
  write_file(f.extensions / "notes" / "readme.txt", "not an extension");
  write_file(f.extensions / "plain-file", "ignored");
  write_file(f.extensions / ".install-abc123" / "ombrel-extension.json", "{}");
  write_file(f.extensions / "wrong-folder" / "package.json", manifest("acme", "tools"));
  write_file(f.extensions / "wrong-folder" / "main.js", "");
  // A link to a manifest is no regular file; a dangling link counts as no manifest at all.
  write_file(f.root / "elsewhere.json", local_manifest("x", command("run")));
  fs::create_directories(f.extensions / "linked");
  fs::create_symlink(f.root / "elsewhere.json", f.extensions / "linked" / "ombrel-extension.json");
  fs::create_directories(f.extensions / "dangling");
  fs::create_symlink(f.root / "missing.json", f.extensions / "dangling" / "ombrel-extension.json");
  // Both manifests: read as a package.
  write_file(f.extensions / "acme.both" / "package.json", manifest("acme", "both"));
  write_file(f.extensions / "acme.both" / "main.js", "");
  write_file(f.extensions / "acme.both" / "ombrel-extension.json", "not json");

  auto inventory = list(f.extensions);
  ASSERT_TRUE(inventory) << inventory.error();
  std::vector<std::string> listed;
  for (const auto& e : inventory->extensions) listed.push_back(e.id + (e.enabled ? "" : " (disabled)"));
  EXPECT_EQ((std::vector<std::string>{"y", "z", "a", "off (disabled)", "acme.both"}), listed);
  const std::string bad_name = "Use a folder name with lowercase letters, digits, hyphens or dots.";
  EXPECT_EQ((std::vector<std::string>{
                "-x: " + bad_name,
                "My-Ext: " + bad_name,
                std::string(81, 'a') + ": " + bad_name,
                "api2: Extension API version 2 is unsupported.",
                "blank: An extension needs a name and at least one command.",
                "dup: Invalid or duplicate command: run",
                "extra: unknown field `description`, expected one of `apiVersion`, `name`, `commands` at the top level, line 1 column 48",
                "linked: Expected a regular ombrel-extension.json file under 64 KiB.",
                "wrong-folder: The package folder must be named acme.tools.",
            }),
            inventory->errors);

  // Records carry the command's id and title only; the entry path stays inside.
  auto json = to_json(*inventory);
  EXPECT_EQ(R"({"id":"y","name":"A","commands":[{"id":"run","title":"Run"}],"enabled":true,"wispr_flow":false,)"
            R"("window_layouts":false,"quest_appearance":false})",
            json["extensions"][0].dump());
  EXPECT_EQ(R"("1.0.0")", json["extensions"][4]["version"].dump());
}

TEST(Inventory, EntriesMustBeScriptsInsideTheFolder) {
  Folders f;
  fs::path folder = f.extensions / "x";
  write_file(folder / "status.ts", "");
  write_file(folder / "src" / "run.mjs", "");
  write_file(folder / "status.TS", "");
  write_file(folder / "data.json", "");
  write_file(f.root / "outside.ts", "");
  fs::create_symlink(f.root / "outside.ts", folder / "escape.ts");
  fs::path canonical = fs::canonical(folder);
  const std::string relative = "The entry must be a relative path inside the extension folder.";
  const std::string script = "The entry must be a TypeScript or JavaScript file inside the extension folder.";
  const std::pair<const char*, std::string> cases[] = {
      {"./status.ts", ""},  {"src/run.mjs", ""},       {"../x.ts", relative}, {"/tmp/x.ts", relative},
      {"status.TS", script}, {"data.json", script},    {"escape.ts", script}, {"src", script},
      {"gone.ts", "Couldn't find gone.ts: No such file or directory"},
  };
  for (const auto& [entry, message] : cases) {
    auto resolved = resolve_entry(canonical, entry);
    EXPECT_EQ(message, resolved ? std::string() : resolved.error()) << entry;
  }
  EXPECT_EQ(canonical / "src" / "run.mjs", *resolve_entry(canonical, "src/run.mjs"));
}

TEST(Inventory, LocalManifestLimits) {
  Folders f;
  fs::path folder = f.extensions / "big";
  write_file(folder / "run.ts", "");
  std::string text = local_manifest("Big", command("run"));
  write_file(folder / "ombrel-extension.json", text + std::string(65'536 - text.size(), ' '));
  EXPECT_TRUE(load(f.extensions, "big"));
  write_file(folder / "ombrel-extension.json", text + std::string(65'537 - text.size(), ' '));
  EXPECT_EQ("Expected a regular ombrel-extension.json file under 64 KiB.", load(f.extensions, "big").error());
  EXPECT_EQ("The extension folder is missing.", load(f.extensions, "absent").error());
  write_file(folder / "ombrel-extension.json", local_manifest("Big", command("run", "../x.ts")));
  EXPECT_EQ("run: The entry must be a relative path inside the extension folder.", load(f.extensions, "big").error());
}

TEST(Inventory, ExampleIsWrittenOnceAndLoads) {
  Folders f;
  ASSERT_TRUE(create_example(f.extensions));
  fs::path folder = f.extensions / "quest-appearance";
  EXPECT_EQ(std::string(kApiDeclarations), read_file(folder / "ombrel.d.ts"));
  write_file(folder / "marker", "first");
  EXPECT_EQ("The quest-appearance example folder already exists.", create_example(f.extensions).error());
  EXPECT_EQ("first", read_file(folder / "marker"));
  auto ext = load(f.extensions, "quest-appearance");
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ("Quest Appearance", ext->name);
  ASSERT_EQ(2u, ext->commands.size());
  EXPECT_EQ("theme", ext->commands[1].id);
  EXPECT_EQ("Set Tokyo Night theme", ext->commands[1].title);
  EXPECT_EQ((fs::canonical(folder) / "theme.ts").string(), ext->commands[1].entry);
}

TEST(Inventory, FolderFromTheEnvironmentOnlyWhenAbsolute) {
  const char* saved = std::getenv("OMBREL_EXTENSIONS_DIRECTORY");
  std::string keep = saved ? saved : "";
  ::setenv("OMBREL_EXTENSIONS_DIRECTORY", "/srv/ext", 1);
  EXPECT_EQ(fs::path("/srv/ext"), *extensions_directory());
  ::setenv("OMBREL_EXTENSIONS_DIRECTORY", "relative/ext", 1);
  EXPECT_EQ("extensions", extensions_directory()->filename());
  EXPECT_TRUE(extensions_directory()->is_absolute());
  if (saved) ::setenv("OMBREL_EXTENSIONS_DIRECTORY", keep.c_str(), 1);
  else ::unsetenv("OMBREL_EXTENSIONS_DIRECTORY");
}

TEST(Inventory, EnabledManifestsNeedTheirOwnFolderName) {
  Folders f;
  auto package_folder = [&](const fs::path& at, const std::string& publisher, const std::string& name, bool speech) {
    std::string text = manifest(publisher, name);
    if (speech) text.replace(text.find(R"("commands")"), 0, R"("speechRecognizers": ["wispr-flow"], )");
    write_file(at / "package.json", text);
    write_file(at / "main.js", "");
  };
  EXPECT_FALSE(package::wispr_flow_enabled(f.extensions));
  package_folder(f.extensions / "acme.plain", "acme", "plain", false);
  package_folder(f.extensions / "renamed", "acme", "speech", true);
  package_folder(disabled_directory(f.extensions) / "acme.speech", "acme", "speech", true);
  EXPECT_FALSE(package::wispr_flow_enabled(f.extensions));
  auto found = package::enabled_manifests(f.extensions);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ("acme.plain", found[0].second.id());
  package_folder(f.extensions / "acme.speech", "acme", "speech", true);
  EXPECT_TRUE(package::wispr_flow_enabled(f.extensions));
  auto listed = list(f.extensions);
  ASSERT_TRUE(listed);
  for (const auto& e : listed->extensions) {
    if (e.id == "acme.speech") {
      EXPECT_TRUE(e.wispr_flow);
    }
  }
}
