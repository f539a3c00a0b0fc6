#include "display_service_token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "service/display/display_error.hpp"

namespace ombrel::display {

namespace {

std::error_code write(uint16_t port, const Token& token) {
  auto path = DisplayServiceToken::url(port, "streamer");
  if (!path) return std::make_error_code(std::errc::permission_denied);
  return writePrivate(*path, std::span<const unsigned char>(token.data(), token.size()));
}

std::string folderError() { return "no private temporary folder for the display token"; }

}  // namespace

std::optional<std::filesystem::path> DisplayServiceToken::url(uint16_t port, const std::string& role) {
  auto folder = perUserTemporaryDirectory();
  if (!folder) return std::nullopt;
  // Another user who can write the folder could swap the file under us.
  struct stat info {};
  if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  return *folder / ("ombrel-" + role + "-" + std::to_string(port) + ".token");
}

std::optional<Token> DisplayServiceToken::readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  Token bytes(kSize + 1);
  ssize_t total = 0;
  bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                 (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  while (trusted && total < static_cast<ssize_t>(bytes.size())) {
    ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  if (!trusted || total != static_cast<ssize_t>(kSize)) return std::nullopt;
  bytes.resize(kSize);
  return bytes;
}

Token DisplayServiceToken::adopt(uint16_t port) {
  auto streamer = url(port, "streamer");
  if (!streamer) throw DisplayError::failed(folderError());
  if (auto token = readFile(*streamer)) return *token;
  std::optional<Token> token;
  if (auto display = url(port, "display")) token = readFile(*display);
  if (!token) {
    token = Token(kSize, 0);
    size_t filled = 0;
    while (filled < kSize) {
      ssize_t n = ::getrandom(token->data() + filled, kSize - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw DisplayError::failed("no random bytes");
      filled += static_cast<size_t>(n);
    }
  }
  if (auto error = write(port, *token)) throw DisplayError::failed(streamer->string() + ": " + error.message());
  return *token;
}

void DisplayServiceToken::keep(const Token& token, uint16_t port) {
  auto streamer = url(port, "streamer");
  if (!streamer) {
    log("display service: " + folderError());
    return;
  }
  auto found = readFile(*streamer);
  if (found && matches(*found, token)) return;
  if (auto error = write(port, token)) log("display service: " + streamer->string() + ": " + error.message());
}

std::optional<Token> DisplayServiceToken::read(uint16_t port) {
  for (const char* role : {"streamer", "display"}) {
    auto path = url(port, role);
    if (!path) return std::nullopt;
    if (auto token = readFile(*path)) return token;
  }
  return std::nullopt;
}

void DisplayServiceToken::forget(const Token& token, uint16_t port) {
  auto streamer = url(port, "streamer");
  if (!streamer) return;
  auto found = readFile(*streamer);
  if (!found || !matches(*found, token)) return;
  std::error_code ignored;
  std::filesystem::remove(*streamer, ignored);
}

bool DisplayServiceToken::matches(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace ombrel::display
