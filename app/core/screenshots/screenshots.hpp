#pragma once
// The headset's screenshots as the service saves them in the link
// directory's "screenshots" folder: listing, reading, thumbnails, copying to
// the clipboard, and the "auto-copy" setting file the service reads.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ombrel_desktop::screenshots {

struct Screenshot {
  std::string id;
  uint64_t received_at = 0;
};

struct View {
  bool auto_copy = true;
  std::vector<Screenshot> images;  // newest first
  // {"auto_copy", "images": [{"id", "received_at"}...]} in that order.
  nlohmann::ordered_json to_json() const;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

// The milliseconds of an id "<13 digits>-<32 hex digits>", or nullopt.
std::optional<uint64_t> received_at(std::string_view id);

// The auto-copy setting: off only when the file holds exactly "false".
bool auto_copy(const std::filesystem::path& folder);

// A missing folder lists no images.
Outcome<View> list(const std::filesystem::path& folder);
Outcome<std::string> read(const std::filesystem::path& folder, std::string_view id);

// Fits the image within 360 x 360 pixels, as 8-bit RGB JPEG of quality 85.
Outcome<std::string> thumbnail(const std::filesystem::path& folder, std::string_view id);
inline constexpr int kThumbnailEdge = 360;
inline constexpr int kThumbnailQuality = 85;

// Puts the PNG on the desktop clipboard; error text or nullopt.
std::optional<std::string> copy(const std::string& png);

// Stores the setting ("true"/"false") by a rename; error text or nullopt.
std::optional<std::string> set_auto_copy(const std::filesystem::path& folder, bool enabled);

// {"auto_copy", "count"} after storing `enabled` when given.
Outcome<nlohmann::json> summary(const std::filesystem::path& folder, std::optional<bool> enabled);

}  // namespace ombrel_desktop::screenshots
