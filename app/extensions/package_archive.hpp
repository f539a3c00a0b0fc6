#pragma once
// .ombrelx packages: the review of a package file and the writing of one
// from an extension folder.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions::package {

struct PackageInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string sha256;
  bool window_layouts = false;
  bool quest_appearance = false;
  std::map<std::string, std::string> files;  // entry path -> bytes; not shown to pages
};

// The record the pages show: the first six fields.
nlohmann::ordered_json to_json(const PackageInfo& info);

// Reviews a package file with every rule of the format.
Result<PackageInfo> read_package(const std::filesystem::path& path);

// Packs the extension folder `source` into the new file `output`. The same
// unchanged folder always gives the same bytes.
Result<void> write_package(const std::filesystem::path& source, const std::filesystem::path& output);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace ombrel_desktop::extensions::package
