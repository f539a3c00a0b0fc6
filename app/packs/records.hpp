#pragma once
// The records of pack work as the pages see them: jobs and their stages,
// checked packs, linked folders, offers and the whole view.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_desktop::packs {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

enum class Stage { building, downloading, waiting, sending, installing, done, failed };
enum class Origin { add, link, catalog };

std::string_view stage_name(Stage stage);
std::string_view origin_name(Origin origin);

// Waiting, done and failed jobs are settled: only they can be dismissed or pruned.
inline bool settled(Stage stage) { return stage == Stage::waiting || stage == Stage::done || stage == Stage::failed; }

// Why a job step did not go on: error texts and warning texts.
struct Refused {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  static Refused one(std::string error) { return Refused{{std::move(error)}, {}}; }
};

// A checked pack.
struct Built {
  std::string id;
  std::string name;
  std::string version;
  uint64_t bytes = 0;
  std::string sha256;
  std::vector<std::string> items;
  std::vector<std::string> warnings;
  std::filesystem::path path;  // the pack file; not shown to the pages

  Json to_json() const;
};

struct Job {
  uint64_t id = 0;
  Origin origin = Origin::add;
  std::string source;
  std::optional<uint64_t> link;
  Stage stage = Stage::building;
  std::string message;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::optional<Built> pack;
  uint64_t sent = 0;
  uint64_t bytes = 0;
  // Not shown to the pages.
  std::filesystem::path work;
  std::optional<std::filesystem::path> file;
  std::optional<uint32_t> transfer;
  Clock::time_point changed;
  uint32_t drops = 0;

  Json to_json() const;
};

struct Link {
  uint64_t id = 0;
  std::string path;  // the folder as text
  std::string name;
  std::optional<uint64_t> last_job;
  // Not shown to the pages.
  std::filesystem::path folder;
  uint64_t fingerprint = 0;
  uint64_t built_fingerprint = 0;
  std::optional<Clock::time_point> changed_at;
  std::optional<std::string> last_sent;
  bool building = false;
  bool again = false;

  Json to_json() const;
};

struct Offer {
  uint64_t id = 0;
  std::string url;
  std::string host;
  std::string name;
  std::string sha256;
  // Only offers read through the catalog repository's Git LFS storage.
  std::optional<std::filesystem::path> repository;
  uint64_t size = 0;

  Json to_json() const;
};

struct View {
  std::vector<Job> jobs;
  std::vector<Link> links;
  std::vector<Offer> offers;
  std::optional<std::string> notice;
  std::optional<std::string> builder_error;
  bool connected = false;

  Json to_json() const;
};

}  // namespace ombrel_desktop::packs
