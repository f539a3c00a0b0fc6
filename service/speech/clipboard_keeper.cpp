/*
 * Passes the clipboard from this process to a detached copy of the program and contains both ends
 * of that exchange. The giving side encodes the contents, sends them over one socket pair, ends
 * the stream and waits on a second pair for the word that they are held. The keeping side reads to
 * the end of its input, decodes, takes the clipboard and only then answers, so the giver returns
 * successfully only after ownership has moved. It then stays until it no longer owns the
 * selection.
 */
#include "service/speech/clipboard_keeper.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/speech/child_program.hpp"

namespace ombrel::speech {

namespace {

// As much as the paste sink saves of a clipboard, and room for the names.
constexpr size_t kContentsLimit = 32 * 1024 * 1024;
constexpr size_t kEncodedLimit = kContentsLimit + 1024 * 1024;
constexpr std::chrono::seconds kHandoverTime{5};
constexpr std::chrono::milliseconds kOwnershipCheck{250};

bool sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // The socket may take only part of the bytes, so `at` moves on by what was taken. MSG_NOSIGNAL
    // turns a closed peer into an error return.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Everything until the end, at most `limit` bytes (more: none).
std::optional<std::string> readAll(int fd, size_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // Tested before appending, so `bytes` never grows past `limit`.
    if (bytes.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// Waits up to `timeout` for `expected` on `fd`.
bool readLine(int fd, const std::string& expected, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (got.size() < expected.size()) {
    // Recomputed on each turn, so interruptions and short reads cannot stretch the wait beyond the
    // one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char buffer[16];
    // Asks for no more than is still expected, leaving later bytes unread.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, expected.size() - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == expected;
}

std::string thisProgram() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::atomic<bool> keeperEnabled{false};

}  // namespace

void useThisProgramAsClipboardKeeper() { keeperEnabled = true; }

// The byte count lets data hold line feeds and zeros: TEXT with the data abc becomes TEXT, a line
// feed, 3, a line feed and abc, ten bytes in all.
std::string encodeClipboard(const std::map<std::string, std::string>& contents) {
  std::string bytes;
  for (const auto& [name, data] : contents) bytes += name + "\n" + std::to_string(data.size()) + "\n" + data;
  return bytes;
}

std::optional<std::map<std::string, std::string>> decodeClipboard(const std::string& bytes) {
  std::map<std::string, std::string> contents;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nameEnd = bytes.find('\n', at);
    if (nameEnd == std::string::npos || nameEnd == at) return std::nullopt;
    size_t sizeEnd = bytes.find('\n', nameEnd + 1);
    // At most 19 digits are let through, and the largest such number still fits in 64 bits, so
    // `stoull` cannot overflow.
    if (sizeEnd == std::string::npos || sizeEnd == nameEnd + 1 || sizeEnd - nameEnd - 1 > 19) return std::nullopt;
    std::string sizeText = bytes.substr(nameEnd + 1, sizeEnd - nameEnd - 1);
    if (sizeText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    size_t size = std::stoull(sizeText);
    // Compared with the bytes left rather than added to a position, which could wrap. For the
    // ten-byte TEXT example `sizeEnd` is 6, so 10 - 6 - 1 leaves 3, just enough for a size of 3.
    if (size > bytes.size() - sizeEnd - 1) return std::nullopt;
    contents[bytes.substr(at, nameEnd - at)] = bytes.substr(sizeEnd + 1, size);
    at = sizeEnd + 1 + size;
  }
  return contents;
}

void handClipboardOver() {
  if (!keeperEnabled) return;
  auto& clipboard = service::Clipboard::shared();
  if (!clipboard.sync([&] { return clipboard.ownsSelection(); })) return;
  auto contents = clipboard.sync([&] { return clipboard.readAll(kContentsLimit); });
  if (contents.empty()) return;
  // Sockets rather than pipes: a write to a keeper that is gone fails
  // instead of raising SIGPIPE.
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    log(std::string("clipboard: no keeper for the clipboard put back: ") + std::strerror(errno));
    for (int fd : {input[0], input[1], output[0], output[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  // The keeper gets one end of each pair. Closing this process's copies afterwards lets an early
  // exit of the keeper show as the end of the stream instead of using up the whole handover time.
  std::string failure = startDetached({thisProgram(), "--keep-clipboard"}, input[0], output[1]);
  ::close(input[0]);
  ::close(output[1]);
  if (failure.empty()) {
    // Ending the stream after sending is what lets the keeper's `readAll` return.
    bool sent = sendAll(input[1], encodeClipboard(contents));
    ::shutdown(input[1], SHUT_WR);
    if (!sent || !readLine(output[0], "held\n", kHandoverTime)) failure = "it did not take the clipboard";
  }
  ::close(input[1]);
  ::close(output[0]);
  if (!failure.empty()) log("clipboard: no keeper for the clipboard put back: " + failure);
}

int keepClipboard() {
  ::signal(SIGPIPE, SIG_IGN);
  auto encoded = readAll(STDIN_FILENO, kEncodedLimit);
  if (!encoded) return 2;
  auto contents = decodeClipboard(*encoded);
  // Status 2 means unusable or empty input, 1 that the clipboard could not be taken, 0 that it was
  // held and later lost.
  if (!contents || contents->empty()) return 2;
  auto& clipboard = service::Clipboard::shared();
  if (!clipboard.sync([&] { return clipboard.writeAll(*contents); })) return 1;
  // Written only after `writeAll` succeeded, since the starter may exit on reading it. The length
  // leaves out the terminating zero, matching the five bytes the starter expects.
  static const char held[] = "held\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, held, sizeof held - 1);
  // Nothing more goes out: the program that started us may be gone.
  int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (none >= 0) {
    ::dup2(none, STDOUT_FILENO);
    ::close(none);
  }
  while (clipboard.sync([&] { return clipboard.ownsSelection(); })) std::this_thread::sleep_for(kOwnershipCheck);
  return 0;
}

}  // namespace ombrel::speech
