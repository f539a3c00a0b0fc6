#pragma once
// The display token: 32 random bytes the display-streaming instance keeps in
// "ombrel-streamer-<port>.token" in the per-user temporary folder. The main
// instance reads it and presents it, so the display instance can tell it from
// any other local program. "ombrel-display-<port>.token" is only ever read,
// as a fallback.
//
// The file lives while its instance runs: an instance that ends removes it.
//
// A token file counts only when it is a regular file of exactly 32 bytes
// owned by this user and not a symlink; anything else counts as absent and
// is replaced on the next write (a rename over it, never a write through it).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::display {

using Token = std::vector<uint8_t>;

struct DisplayServiceToken {
  static constexpr size_t kSize = 32;

  // The token file for `role` ("streamer" or "display"); none when there is
  // no private per-user temporary folder.
  static std::optional<std::filesystem::path> url(uint16_t port, const std::string& role);
  // The token this instance uses: the streamer file's, else the display
  // file's (copied to the streamer file), else a new random one (written).
  // Throws DisplayError ("no random bytes", or the write's error).
  static Token adopt(uint16_t port);
  // Writes the token again when the streamer file is missing or differs;
  // failures are logged.
  static void keep(const Token& token, uint16_t port);
  static std::optional<Token> read(uint16_t port);
  // Removes the streamer file when it still holds `token`: an instance that
  // ends takes its token with it, and leaves another instance's alone.
  static void forget(const Token& token, uint16_t port);
  // Equality in time independent of where the values differ.
  static bool matches(std::span<const uint8_t> a, std::span<const uint8_t> b);

  // The file's 32 bytes when it is a token file we can trust.
  static std::optional<Token> readFile(const std::filesystem::path& path);
};

}  // namespace ombrel::display
