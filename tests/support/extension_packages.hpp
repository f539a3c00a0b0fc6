#pragma once
// Folders, files and zip archives that extension tests make for themselves.
// Tests that use it link libzip (ombrel_app_extensions does).
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace ombrel_desktop::extensions::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A package manifest with one command and the given main and files.
inline std::string manifest(const std::string& publisher, const std::string& name, const std::string& version = "1.0.0",
                            const std::string& main = "main.js", const std::vector<std::string>& files = {}) {
  std::string list;
  for (const auto& f : files) list += (list.empty() ? "\"" : ", \"") + f + "\"";
  return R"({"name": ")" + name + R"(", "publisher": ")" + publisher + R"(", "version": ")" + version +
         R"(", "main": ")" + main + R"(", "files": [)" + list +
         R"(], "engines": {"ombrel": "^0.1"}, "contributes": {"commands": [{"command": "hello", "title": "Say hello"}]}})";
}

// One archive entry as the test wants it stored.
struct ZipEntry {
  ZipEntry(std::string n, std::string c, std::optional<uint32_t> mode = std::nullopt, bool dir = false)
      : name(std::move(n)), content(std::move(c)), unix_mode(mode), directory(dir) {}
  std::string name;
  std::string content;
  std::optional<uint32_t> unix_mode;  // recorded with the Unix host system when set
  bool directory = false;
};

inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip removes an archive without entries; an empty archive is its end record alone.
    static const char empty[22] = {'P', 'K', 5, 6};
    write_file(path, std::string_view(empty, sizeof empty));
    return;
  }
  int error = 0;
  fs::remove(path);
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(nullptr, archive) << error;
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    if (e.unix_mode)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  ASSERT_EQ(0, zip_close(archive)) << zip_strerror(archive);
}

// A private extensions folder and a work folder for packages.
struct Folders {
  ombrel::testing::TempDir temp;
  fs::path root{temp.path()};
  fs::path extensions = root / "extensions";
  fs::path work = root / "work";
  Folders() { fs::create_directories(work); }
};

// Paths under `folder`, relative and sorted, hidden ones included.
inline std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ombrel_desktop::extensions::testing
