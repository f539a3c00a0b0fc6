#pragma once
// package.json of an extension package: its typed form and every check made
// on it before a package is installed, listed or packed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/extensions/extension.hpp"
#include "app/extensions/result.hpp"

namespace ombrel_desktop::extensions {

// The desktop app's version, matched against a package's engine requirement.
inline constexpr std::string_view kAppVersion = "0.1.32";

namespace package {

inline constexpr uint64_t kManifestLimit = 65'536;
inline constexpr uint64_t kPackageLimit = 16'777'216;

struct Engines {
  std::string ombrel;
};

struct Command {
  std::string command;
  std::string title;
};

enum class ProviderKind { browser_tab };

struct Provider {
  std::string id;
  std::string appBundleId;
  std::optional<ProviderKind> kind;
};

struct WindowLayout {
  std::string id;
  std::string title;
  std::string entry;
  std::string exportName;
  uint32_t apiVersion = 0;
};

struct QuestAppearance {
  uint32_t apiVersion = 0;
  std::string license;
  std::vector<nlohmann::json> themes, backgrounds, dialogues, sounds, mics;
};

struct Contributions {
  std::vector<Command> commands;
  std::vector<Provider> windowDropProviders;
  std::vector<std::string> speechRecognizers;
  std::vector<WindowLayout> windowLayouts;
  std::optional<QuestAppearance> questAppearance;
};

struct Manifest {
  std::string name;
  std::string publisher;
  std::optional<std::string> displayName;
  std::string version;
  std::optional<std::string> main;
  Engines engines;
  std::vector<std::string> files;
  Contributions contributes;

  // publisher "." name
  std::string id() const;
  // displayName when present, else name
  const std::string& display_name() const;
  // "package.json", the main script, the declared files: the entries a package holds.
  Result<std::vector<std::string_view>> paths() const;
  // The inventory record of the package installed in `folder` (canonical), named `folder_name`.
  Result<Extension> extension(const std::filesystem::path& folder, std::string_view folder_name) &&;
};

// Every check of a manifest, in order; the first failure is the message.
Result<Manifest> parse(std::string_view bytes);

// package.json inside `folder`, read with a 64 KiB bound, then parse.
Result<Manifest> load(const std::filesystem::path& folder);

// A regular file (not followed through a symbolic link) of at most `limit` bytes.
Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t limit);

// A file system error as its display text.
std::string failure_text(const std::error_code& error);

}  // namespace package
}  // namespace ombrel_desktop::extensions
