#pragma once
// The projection store: frontend projections, the focused workspace and the
// user's workspace order, kept in memory and in "state.json".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pelk_tmux::store {

struct Projection {
  std::string frontend_id;
  std::string window_id;
  std::string generation;
  nlohmann::json projection;
  std::uint64_t revision = 0;
  bool operator==(const Projection&) const = default;
};

struct Data {
  std::map<std::string, Projection> projections;  // ascending byte order of the id
  std::optional<std::string> focused_workspace;
  std::vector<std::string> workspace_order;
  bool operator==(const Data&) const = default;
};

// Reads the accepted form of the file; nothing when it does not parse.
std::optional<Data> parse(std::string_view text, std::string* why = nullptr);
// The written form: fixed member order, two-blank indentation, no final line feed.
std::string serialise(const Data& data);

class Store {
 public:
  // Opens the store at `path`. A missing file gives empty data. A file that
  // cannot be read or does not parse is moved aside (never overwritten) and
  // reported on standard error; the store then starts empty.
  static Store open(const std::filesystem::path& path);

  // Writes the data through a temporary file ("state.tmp" beside
  // "state.json"), flushed to disk before it is renamed over the file.
  std::error_code save() const;

  // The projection's document: id, session_id, projection, frontend_id,
  // window_id, generation and projection_revision (a decimal string).
  static nlohmann::json snapshot(const std::string& projectionId, const std::string& sessionId,
                                 const Projection& projection);

  Data& data() { return data_; }
  const Data& data() const { return data_; }
  const std::filesystem::path& path() const { return path_; }
  // Where an unreadable file was moved at open, if one was.
  const std::optional<std::filesystem::path>& set_aside() const { return setAside_; }

 private:
  std::filesystem::path path_;
  Data data_;
  std::optional<std::filesystem::path> setAside_;
};

}  // namespace pelk_tmux::store
