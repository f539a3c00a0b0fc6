#pragma once
// Ghost Cast recordings: the frame size a recording is made at, and the file
// that fragmented-MP4 pieces from the Ghost Cast page are appended to, each
// piece checked to be whole boxes and flushed to the disk before it counts.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel_desktop::ghost_recording {

// The identifier of the local development build, the one build that records.
inline constexpr const char* kLocalBuildIdentifier = "dev.brevant.ombrel.desktop.local";

inline constexpr const char* kIncompleteFragment = "WebKit sent an incomplete MP4 fragment.";

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// An unsigned 32-bit decimal number, a leading "+" allowed, nothing else.
std::optional<uint32_t> decimal_u32(std::string_view text);

// None without an aspect (the Ghost Cast is not recorded); an error text for
// another build or an aspect that is not "W:H" between 1:4 and 4:1.
std::variant<std::optional<Size>, std::string> size_for_build(std::string_view identifier,
                                                              const std::optional<std::string>& aspect);

// The user's videos folder (xdg-user-dir VIDEOS, else ~/Videos), or an error text.
std::variant<std::filesystem::path, std::string> movies_folder();

// How the pages name a recordings folder: its path under the home folder
// ("Videos/Ombrel"), or the whole path when it lies elsewhere.
std::string folder_label(const std::filesystem::path& folder);

// The label of the folder recordings go to now ("Videos/Ombrel" when the
// videos folder cannot be found), worked out once per run.
const std::string& recordings_label();

// Whether `bytes` is exactly whole MP4 boxes: with `first`, "ftyp" and "moov"
// and then any number of "moof" + "mdat" pairs (Chromium's recorder hands
// over the header alone); otherwise one or more pairs.
bool whole_fragments(std::span<const uint8_t> bytes, bool first);

// Writes all bytes, then flushes them to the storage device. Empty on success.
std::string write_chunk(int fd, std::span<const uint8_t> bytes);

class Recording {
 public:
  explicit Recording(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Checks and appends one piece; the first piece creates the file. Empty on
  // success, else the text the page is given (nothing of the piece is kept).
  // Callers hold `mutex`.
  std::string append(std::span<const uint8_t> bytes);

  std::optional<std::filesystem::path> path() const { return path_; }
  uint64_t total() const { return total_; }
  const std::filesystem::path& folder() const { return folder_; }

  std::mutex mutex;

 private:
  std::string create(std::span<const uint8_t> bytes);

  std::filesystem::path folder_;
  int fd_ = -1;
  std::optional<std::filesystem::path> path_;
  uint64_t total_ = 0;
};

// "Ghost Cast 2026-12-17 00-41-17.123" for the local time now.
std::string file_stem_now();

}  // namespace ombrel_desktop::ghost_recording
