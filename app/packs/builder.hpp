#pragma once
// The pack builder: an outside program that checks an input (a pack file,
// folder, picture, model...) and writes a pack file, reporting one JSON line.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/packs/records.hpp"

namespace ombrel_desktop::packs {

extern const char* const kBuilderMissing;

struct Builder {
  // The program and its leading arguments; absent: the builder is missing.
  std::optional<std::vector<std::string>> command;

  std::optional<std::string> missing() const {
    return command ? std::nullopt : std::optional<std::string>(kBuilderMissing);
  }

  // $OMBREL_PACK_BIN when it names a regular file, else the runtime beside
  // `executable_folder` with its script from the resources.
  static Builder find(const std::filesystem::path& executable_folder);
};

// Runs the builder on `input`, writing into `output`; the checked pack (whose
// file must lie inside `folder`) or the refusal.
std::variant<Built, Refused> run_builder(const std::vector<std::string>& command, const std::filesystem::path& input,
                                         const std::filesystem::path& output, const std::filesystem::path& folder);

// The result line of a builder's output: the last line that is a JSON object.
std::optional<nlohmann::json> result_line(const std::string& output);

// A file name stem of letters, digits, "-", "." and "_"; "pack" when nothing is left.
std::string safe_file_stem(const std::string& text);

}  // namespace ombrel_desktop::packs
