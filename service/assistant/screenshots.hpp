#pragma once
// Screenshots the headset sends: decoded, re-encoded as PNG, saved owner-only
// in the link directory's "screenshots" folder, and copied to the clipboard
// when automatic copying is on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::service {

// An 8-bit image, rows top to bottom, `channels` 3 (RGB) or 4 (RGBA).
struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 4;
  std::vector<uint8_t> pixels;
};

struct Screenshots {
  // Images above this many pixels are refused before their pixels are decoded.
  static constexpr uint64_t maximumPixels = 16'000'000;

  struct Saved {
    std::string png;
    std::filesystem::path file;
  };

  // Decodes standard padded Base64 (nothing else allowed), reads it as a PNG
  // or JPEG image, re-encodes it as PNG and writes it atomically (0600) to a
  // new file in `folder` (created 0700). Throws TerminalFailure "The image
  // could not be read", or std::filesystem::filesystem_error for file errors.
  static Saved save(std::string_view base64, const std::filesystem::path& folder);

  // The "auto-copy" file of the folder: on unless it holds exactly "false".
  static bool autoCopy(const std::filesystem::path& folder);

  // Puts the PNG on the clipboard; whether the clipboard took it.
  static bool copy(const std::string& png);

  // "<milliseconds>-<32 hex digits>.png"
  static std::string fileName();
};

// Strict standard Base64 with required padding; nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view text);

// PNG or JPEG; nullopt when the bytes are no readable image or the image has
// more than Screenshots::maximumPixels pixels (checked from the header).
std::optional<Bitmap> decodeImage(std::string_view bytes);

// PNG encoding; nullopt when it fails.
std::optional<std::string> encodePng(const Bitmap& bitmap);

}  // namespace ombrel::service
