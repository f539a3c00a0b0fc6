#pragma once
// SHA-256 digests of packs as lower-case hexadecimal text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel_desktop::packs {

// The digest of bytes in memory, hashed 64 KiB at a time.
std::string sha256_hex(std::span<const uint8_t> bytes);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The digest of a file read 64 KiB at a time, or the system's error text.
struct FileDigest {
  std::optional<std::string> hex;
  std::string error;
};
FileDigest sha256_file(const std::filesystem::path& path);

}  // namespace ombrel_desktop::packs
