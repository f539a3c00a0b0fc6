#pragma once
// The content catalog: the index of ready-made packs, read from the online
// catalog over https or, in local builds, from a catalog folder; its entries
// for the pages, local thumbnails, and offers made from chosen entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/packs/records.hpp"

namespace ombrel_desktop::packs {
class Manager;
}

namespace ombrel_desktop::catalog {

namespace fs = std::filesystem;
using packs::Json;

extern const char* const kLocalBuildIdentifier;  // "dev.brevant.ombrel.desktop.local"
extern const char* const kNotLocalBuild;

// The online catalog's base address ("https://host/catalog/"):
// $OMBREL_CATALOG_BASE_URL when it is an https address, else the build setting.
std::string base_url();

// The local catalog folder: $OMBREL_CATALOG_DIR (relative to the repository
// root), else artifacts/catalog-build when it holds an index, else artifacts/catalog.
fs::path local_folder(const fs::path& repository_root);

// The repository root this build was made from.
fs::path repository_root();

class Source {
 public:
  enum class Kind { online, local_build, git_snapshot };

  // The source for this build, or the message why the local catalog is not available.
  static std::variant<Source, std::string> for_build(const std::string& bundle_identifier, bool local);
  static Source online(std::string base, std::string curl = "/usr/bin/curl");
  static Source local(fs::path folder);

  Kind kind() const { return kind_; }
  const fs::path& folder() const { return folder_; }

  // The entries, or one error text. Blocking.
  std::variant<Json, std::string> load() const;
  // The listing of an index text already read.
  std::variant<Json, std::string> listing(const std::string& index) const;
  // The bytes of a local thumbnail, or one error text. Blocking.
  std::variant<std::string, std::string> local_thumbnail(const std::string& path) const;
  // Turns a chosen entry into an offer of the pack manager.
  std::optional<std::string> offer(packs::Manager& manager, const std::string& path, const std::string& sha256,
                                   const std::string& name, std::optional<uint64_t> bytes) const;

 private:
  Kind kind_ = Kind::online;
  fs::path folder_;
  std::string base_;
  std::string curl_ = "/usr/bin/curl";
};

// Whether `path` is a catalog path under `prefix` ("packs/" or "media/").
bool catalog_path(const std::string& path, const std::string& prefix);

// The canonical file `relative` inside `folder`, or an error text.
std::variant<fs::path, std::string> local_file(const fs::path& folder, const std::string& relative);

// The whole file, never more than `limit` bytes, or an error text.
std::variant<std::string, std::string> read_file(const fs::path& path, uint64_t limit);

}  // namespace ombrel_desktop::catalog
