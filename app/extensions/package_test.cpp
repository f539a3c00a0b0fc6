#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>

#include <gtest/gtest.h>

#include "app/extensions/command_line.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/package_install.hpp"
#include "tests/support/extension_packages.hpp"

using namespace ombrel_desktop::extensions;
using namespace ombrel_desktop::extensions::testing;

namespace {

// An extension folder: package.json, main.js and lib/util.js.
fs::path source_folder(const fs::path& at, const std::string& version = "1.0.0") {
  write_file(at / "package.json", manifest("acme", "tools", version, "./main.js", {"lib/util.js"}));
  write_file(at / "main.js", "exports.activate = () => {};\n// " + version + "\n");
  write_file(at / "lib/util.js", "module.exports = 1;\n");
  return at;
}

fs::path packed(const Folders& f, const std::string& name, const std::string& version = "1.0.0") {
  fs::path src = source_folder(f.work / ("src-" + name), version);
  fs::path out = f.work / (name + ".ombrelx");
  auto written = package::write_package(src, out);
  EXPECT_TRUE(written) << written.error();
  return out;
}

}  // namespace

TEST(PackageWriting, SameFolderGivesIdenticalArchivesOfFixedForm) {
  Folders f;
  fs::path src = source_folder(f.work / "src");
  ASSERT_TRUE(package::write_package(src, f.work / "a.ombrelx"));
  // Newer modification times and other modes must not change the bytes.
  ::chmod((src / "main.js").c_str(), 0600);
  fs::last_write_time(src / "lib/util.js", fs::file_time_type::clock::now());
  ASSERT_TRUE(package::write_package(src, f.work / "b.ombrelx"));
  std::string a = read_file(f.work / "a.ombrelx"), b = read_file(f.work / "b.ombrelx");
  EXPECT_EQ(package::sha256_hex(a), package::sha256_hex(b));

  int error = 0;
  zip_t* archive = zip_open((f.work / "a.ombrelx").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(nullptr, archive);
  ASSERT_EQ(3, zip_get_num_entries(archive, 0));
  const char* expected[] = {"package.json", "main.js", "lib/util.js"};
  for (zip_uint64_t i = 0; i < 3; ++i) {
    zip_stat_t st;
    ASSERT_EQ(0, zip_stat_index(archive, i, 0, &st));
    EXPECT_STREQ(expected[i], st.name);
    EXPECT_EQ(ZIP_CM_DEFLATE, st.comp_method);
    std::tm local{};
    localtime_r(&st.mtime, &local);
    EXPECT_EQ(80, local.tm_year);
    EXPECT_EQ(0, local.tm_mon);
    EXPECT_EQ(1, local.tm_mday);
    EXPECT_EQ(0, local.tm_hour + local.tm_min + local.tm_sec);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(0, zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes));
    EXPECT_EQ(ZIP_OPSYS_UNIX, opsys);
    EXPECT_EQ(0100644u, attributes >> 16);
  }
  zip_discard(archive);

  // What was written passes the review.
  auto info = package::read_package(f.work / "a.ombrelx");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ("acme.tools", info->id);
  EXPECT_EQ(package::sha256_hex(a), info->sha256);
  EXPECT_EQ(R"({"id":"acme.tools","name":"tools","version":"1.0.0","sha256":")" + info->sha256 +
                R"(","window_layouts":false,"quest_appearance":false})",
            package::to_json(*info).dump());
}

TEST(PackageWriting, RefusesWhatWouldNotBeAPackage) {
  Folders f;
  fs::path src = source_folder(f.work / "src");
  write_file(f.work / "outside.js", "1");
  write_file(f.work / "existing.ombrelx", "keep");

  auto with_files = [&](std::vector<std::string> files) {
    write_file(src / "package.json", manifest("acme", "tools", "1.0.0", "main.js", files));
  };
  // An existing output is never overwritten.
  auto exists = package::write_package(src, f.work / "existing.ombrelx");
  EXPECT_EQ("File exists", exists.error());
  EXPECT_EQ("keep", read_file(f.work / "existing.ombrelx"));

  with_files({"missing.js"});
  EXPECT_EQ("No such file or directory", package::write_package(src, f.work / "x.ombrelx").error());

  fs::create_symlink("main.js", src / "inside-link.js");
  with_files({"inside-link.js"});
  EXPECT_EQ("Expected a regular file up to " + std::to_string(16'777'216 - read_file(src / "package.json").size() -
                                                                  read_file(src / "main.js").size()) +
                " bytes: " + (fs::canonical(src) / "inside-link.js").string(),
            package::write_package(src, f.work / "x.ombrelx").error());

  fs::create_symlink(f.work / "outside.js", src / "outside-link.js");
  with_files({"outside-link.js"});
  EXPECT_EQ("Package file is outside the source folder: outside-link.js",
            package::write_package(src, f.work / "x.ombrelx").error());

  // 10 MiB then 7 MiB: the second meets what is left of the budget, minus the small files.
  write_file(src / "big.bin", std::string(10 * 1024 * 1024, 'a'));
  write_file(src / "bigger.bin", std::string(7 * 1024 * 1024, 'b'));
  with_files({"big.bin", "bigger.bin"});
  uint64_t left = 16'777'216 - read_file(src / "package.json").size() - read_file(src / "main.js").size() -
                  10 * 1024 * 1024;
  EXPECT_EQ("Expected a regular file up to " + std::to_string(left) + " bytes: " + (fs::canonical(src) / "bigger.bin").string(),
            package::write_package(src, f.work / "x.ombrelx").error());

  // A manifest rule fails before any file is read.
  write_file(src / "package.json", R"({"name": "Tools"})");
  EXPECT_EQ("missing field `publisher` at the top level, line 1 column 17", package::write_package(src, f.work / "x.ombrelx").error());
  EXPECT_FALSE(fs::exists(f.work / "x.ombrelx"));
}

TEST(PackageReview, BadArchivesAreRefusedWithTheirMessages) {
  Folders f;
  const std::string good = manifest("acme", "tools", "1.0.0", "main.js", {"lib/util.js"});
  const std::string main = "exports.activate = () => {};";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  std::vector<ZipEntry> too_many{{"package.json", good}, {"main.js", main}};
  for (int i = 0; i < 255; ++i) too_many.push_back({"f" + std::to_string(i) + ".js", "1"});
  const std::string bad_entry = "Invalid, duplicate or oversized ZIP entry: ";
  const std::string not_exact = "The archive must contain package.json, main and the declared files.";
  const Case cases[] = {
      {"no entries", {}, "The package must contain between 1 and 256 files."},
      {"257 entries", too_many, "The package must contain between 1 and 256 files."},
      {"dot-dot", {{"package.json", good}, {"../main.js", main}}, bad_entry + "../main.js"},
      {"absolute path", {{"/etc/main.js", main}, {"package.json", good}}, bad_entry + "/etc/main.js"},
      {"backslash", {{"package.json", good}, {"lib\\util.js", "1"}}, bad_entry + "lib\\util.js"},
      {"symbolic link", {{"package.json", good}, {"main.js", "/etc/passwd", 0120777}}, bad_entry + "main.js"},
      {"fifo", {{"package.json", good}, {"main.js", "", 0010644}}, bad_entry + "main.js"},
      {"directory", {{"package.json", good}, {"lib/", "", std::nullopt, true}}, bad_entry + "lib/"},
      {"case-only duplicate", {{"package.json", good}, {"main.js", main}, {"MAIN.js", main}}, bad_entry + "MAIN.js"},
      {"declared too large", {{"package.json", good}, {"main.js", std::string(16'777'217, ' ')}}, bad_entry + "main.js"},
      {"no manifest", {{"main.js", main}}, "The archive is missing package.json."},
      {"undeclared file", {{"package.json", good}, {"main.js", main}, {"lib/util.js", "1"}, {"extra.js", "1"}}, not_exact},
      {"declared file missing", {{"package.json", good}, {"main.js", main}}, not_exact},
      {"manifest too large", {{"package.json", good + std::string(65'536, ' ')}}, "package.json is larger than 64 KiB."},
      {"manifest rule", {{"package.json", R"({"name":"x"})"}}, "missing field `publisher` at the top level, line 1 column 12"},
  };
  for (const auto& c : cases) {
    fs::path path = f.work / "case.ombrelx";
    write_zip(path, c.entries);
    auto review = package::read_package(path);
    EXPECT_EQ(c.message, review ? std::string("(accepted)") : review.error()) << c.what;
  }
  // Two entries each within the budget, together past it.
  write_zip(f.work / "sum.ombrelx", {{"package.json", good},
                                     {"main.js", std::string(9 * 1024 * 1024, ' ')},
                                     {"lib/util.js", std::string(9 * 1024 * 1024, ' ')}});
  EXPECT_EQ(bad_entry + "lib/util.js", package::read_package(f.work / "sum.ombrelx").error());

  EXPECT_EQ("Choose a .ombrelx package.", package::read_package(f.work / "x.OMBRELX").error());
  EXPECT_EQ("Choose a .ombrelx package.", package::read_package(f.work / "x.zip").error());
  write_file(f.work / "garbage.ombrelx", "not a zip at all");
  EXPECT_EQ("Not a zip archive", package::read_package(f.work / "garbage.ombrelx").error());
  write_file(f.work / "huge.ombrelx", std::string(16'777'217, '\0'));
  EXPECT_EQ("Expected a regular file up to 16777216 bytes: " + (f.work / "huge.ombrelx").string(),
            package::read_package(f.work / "huge.ombrelx").error());
}

// An entry that declares a small size but inflates far past it is cut off at
// the budget; nothing of it reaches the disk.
TEST(PackageReview, ArchiveThatLiesAboutItsExpansionIsRefused) {
  Folders f;
  fs::path path = f.work / "bomb.ombrelx";
  write_zip(path, {{"package.json", manifest("acme", "tools")}, {"main.js", std::string(40 * 1024 * 1024, ' ')}});
  // Rewrite the declared size of main.js (local header and central directory) to 1 KiB.
  std::string bytes = read_file(path);
  const uint32_t real = 40 * 1024 * 1024, lie = 1024;
  size_t patched = 0;
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    if (v == real) {
      std::memcpy(bytes.data() + at, &lie, 4);
      ++patched;
    }
  }
  ASSERT_EQ(2u, patched);
  write_file(path, bytes);
  auto review = package::read_package(path);
  ASSERT_FALSE(review);
  auto installed = package::install(f.extensions, path, package::sha256_hex(bytes));
  EXPECT_FALSE(installed);
  EXPECT_EQ(review.error(), installed.error());
  EXPECT_EQ(std::vector<std::string>{}, tree(f.extensions));
}

TEST(PackageInstall, InstallsReplacesAndKeepsTheState) {
  Folders f;
  fs::path v1 = packed(f, "v1", "1.0.0"), v2 = packed(f, "v2", "2.0.0");
  auto review = package::read_package(v1);
  ASSERT_TRUE(review);
  ASSERT_TRUE(package::install(f.extensions, v1, review->sha256));
  EXPECT_EQ((std::vector<std::string>{"acme.tools", "acme.tools/lib", "acme.tools/lib/util.js", "acme.tools/main.js",
                                      "acme.tools/package.json"}),
            tree(f.extensions));

  // A new version over the enabled copy swaps the folders.
  write_file(f.extensions / "acme.tools" / "stale.txt", "old");
  ASSERT_TRUE(package::install(f.extensions, v2, package::read_package(v2)->sha256));
  EXPECT_FALSE(fs::exists(f.extensions / "acme.tools" / "stale.txt"));
  EXPECT_NE(std::string::npos, read_file(f.extensions / "acme.tools" / "main.js").find("2.0.0"));
  EXPECT_EQ(5u, tree(f.extensions).size());  // no install folder left

  // Over a disabled copy the new files land there and stay disabled.
  ASSERT_TRUE(package::set_enabled(f.extensions, "acme.tools", false));
  ASSERT_TRUE(package::install(f.extensions, v1, review->sha256));
  EXPECT_FALSE(fs::exists(f.extensions / "acme.tools"));
  EXPECT_NE(std::string::npos, read_file(f.extensions / ".disabled" / "acme.tools" / "main.js").find("1.0.0"));
  ASSERT_TRUE(package::set_enabled(f.extensions, "acme.tools", true));
  EXPECT_TRUE(fs::exists(f.extensions / "acme.tools" / "main.js"));
}

TEST(PackageInstall, RefusalsLeaveTheFolderAsItWas) {
  Folders f;
  fs::path v1 = packed(f, "v1", "1.0.0");
  std::string digest = package::read_package(v1)->sha256;
  ASSERT_TRUE(package::install(f.extensions, v1, digest));
  auto before = tree(f.extensions);

  // The file was rebuilt after the review.
  fs::path v2 = packed(f, "v2", "2.0.0");
  fs::rename(v2, v1);
  EXPECT_EQ("The package changed after it was reviewed. Choose it again.", package::install(f.extensions, v1, digest).error());
  EXPECT_EQ(before, tree(f.extensions));
  EXPECT_NE(std::string::npos, read_file(f.extensions / "acme.tools" / "main.js").find("1.0.0"));

  // A main script that is not a script passes the review but not the install.
  write_zip(f.work / "data.ombrelx", {{"package.json", manifest("acme", "data", "1.0.0", "data.json")}, {"data.json", "{}"}});
  auto data = package::read_package(f.work / "data.ombrelx");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ("The entry must be a TypeScript or JavaScript file inside the extension folder.",
            package::install(f.extensions, f.work / "data.ombrelx", data->sha256).error());
  EXPECT_EQ(before, tree(f.extensions));

  // The destination holds a plain file, or another extension's package.
  fs::path other = packed(f, "other");
  std::string other_digest = package::read_package(other)->sha256;
  fs::remove_all(f.extensions / "acme.tools");
  write_file(f.extensions / "acme.tools", "plain");
  EXPECT_EQ("The destination already belongs to a different extension.",
            package::install(f.extensions, other, other_digest).error());
  fs::remove(f.extensions / "acme.tools");
  write_file(f.extensions / "acme.tools" / "package.json", manifest("acme", "else"));
  write_file(f.extensions / "acme.tools" / "main.js", "");
  EXPECT_EQ("The destination already belongs to a different extension.",
            package::install(f.extensions, other, other_digest).error());
  EXPECT_EQ(manifest("acme", "else"), read_file(f.extensions / "acme.tools" / "package.json"));
}

TEST(PackageInstall, EnableAndDisable) {
  Folders f;
  fs::path v1 = packed(f, "v1");
  ASSERT_TRUE(package::install(f.extensions, v1, package::read_package(v1)->sha256));
  const std::string other = "The destination already belongs to a different extension.";
  EXPECT_EQ("Invalid extension ID.", package::set_enabled(f.extensions, "Acme.tools", false).error());
  EXPECT_TRUE(package::set_enabled(f.extensions, "acme.tools", false));
  EXPECT_EQ(other, package::set_enabled(f.extensions, "acme.tools", false).error());
  // Both copies present: neither move happens.
  fs::copy(f.extensions / ".disabled" / "acme.tools", f.extensions / "acme.tools", fs::copy_options::recursive);
  EXPECT_EQ("Another copy of this extension is already there.",
            package::set_enabled(f.extensions, "acme.tools", false).error());
  EXPECT_EQ("Another copy of this extension is already there.",
            package::set_enabled(f.extensions, "acme.tools", true).error());
  fs::remove_all(f.extensions / "acme.tools");
  EXPECT_TRUE(package::set_enabled(f.extensions, "acme.tools", true));
  EXPECT_EQ(other, package::set_enabled(f.extensions, "acme.tools", true).error());
  // A folder extension is not an installed package.
  write_file(f.extensions / "local" / "ombrel-extension.json", "{}");
  EXPECT_EQ("No such file or directory", package::set_enabled(f.extensions, "local", false).error());
}

TEST(LayoutPackage, OnlyForExtensionsWithLayoutsOrAnAppearance) {
  Folders f;
  // A package whose main sits in a subfolder, written with "./", and one layout.
  fs::path folder = f.extensions / "acme.views";
  write_file(folder / "package.json",
             R"({"name": "views", "publisher": "acme", "version": "1.0.0", "main": "./dist/main.js",
                 "files": ["dist/grid.js"], "engines": {"ombrel": "^0.1"},
                 "contributes": {"windowLayouts": [{"id": "grid", "title": "Grid", "entry": "./dist/grid.js",
                                                    "exportName": "grid", "apiVersion": 1}]}})");
  write_file(folder / "dist" / "main.js", "");
  write_file(folder / "dist" / "grid.js", "export const grid = {};");
  ASSERT_TRUE(write_layout_package(f.extensions, "acme.views", f.work / "layout.ombrelx"));
  auto info = package::read_package(f.work / "layout.ombrelx");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->window_layouts);
  EXPECT_EQ((std::vector<std::string>{"dist/grid.js", "dist/main.js", "package.json"}),
            [&] {
              std::vector<std::string> names;
              for (const auto& [name, bytes] : info->files) names.push_back(name);
              return names;
            }());

  const std::string unsuited = "This extension does not contribute Quest layouts or appearance.";
  source_folder(f.extensions / "acme.tools");
  EXPECT_EQ(unsuited, write_layout_package(f.extensions, "acme.tools", f.work / "x.ombrelx").error());
  write_file(f.extensions / "local" / "ombrel-extension.json",
             R"({"apiVersion": 1, "name": "Local", "commands": [{"id": "go", "title": "Go", "entry": "go.js"}]})");
  write_file(f.extensions / "local" / "go.js", "");
  EXPECT_EQ(unsuited, write_layout_package(f.extensions, "local", f.work / "x.ombrelx").error());
  EXPECT_FALSE(fs::exists(f.work / "x.ombrelx"));
}
