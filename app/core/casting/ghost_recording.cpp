#include "app/core/casting/ghost_recording.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/paths.hpp"

extern char** environ;

namespace ombrel_desktop::ghost_recording {

namespace fs = std::filesystem;

namespace {

const char* kRatioError = "Enter a width:height ratio between 1:4 and 4:1, such as 16:9 or 9:16.";

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

std::optional<uint32_t> readCount(std::string_view text) { return decimal_u32(trim(text)); }

uint32_t even(double length) { return static_cast<uint32_t>(2 * std::round(length / 2)); }

// One box header: its size and type; none when the box does not fit in what is left.
struct Box {
  std::string_view type;
  uint64_t size = 0;
};

std::optional<Box> readBox(std::span<const uint8_t> bytes, size_t at) {
  size_t left = bytes.size() - at;
  if (left < 8) return std::nullopt;
  const uint8_t* p = bytes.data() + at;
  uint64_t size = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
  uint64_t header = 8;
  if (size == 1) {
    if (left < 16) return std::nullopt;
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | p[i];
    header = 16;
  }
  if (size <= header || size > left) return std::nullopt;
  return Box{std::string_view(reinterpret_cast<const char*>(p + 4), 4), size};
}

std::string errorText(int error) { return std::strerror(error); }

// The first line printed by `program argument`, or none.
std::optional<std::string> firstLineOf(const char* program, const char* argument) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {program, argument, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0 && out.size() < 65536) out.append(buffer, size_t(n));
      else if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::close(pipeFds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto end = out.find('\n');
  if (end != std::string::npos) out.resize(end);
  return out;
}

}  // namespace

std::optional<uint32_t> decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::variant<std::optional<Size>, std::string> size_for_build(std::string_view identifier,
                                                              const std::optional<std::string>& aspect) {
  if (!aspect) return std::optional<Size>();
  if (identifier != kLocalBuildIdentifier) return std::string("Ghost Cast supports live viewing in this build.");
  auto colon = aspect->find(':');
  if (colon == std::string::npos) return std::string(kRatioError);
  auto w = readCount(std::string_view(*aspect).substr(0, colon));
  auto h = readCount(std::string_view(*aspect).substr(colon + 1));
  if (!w || !h || *w == 0 || *h == 0 || 4ull * *w < *h || 4ull * *h < *w) return std::string(kRatioError);
  Size size;
  if (*w >= *h) {
    double ratio = double(*w) / double(*h);
    double longSide = std::min(ratio * 1080, 1920.0);
    size.width = even(longSide);
    size.height = even(longSide / ratio);
  } else {
    double ratio = double(*h) / double(*w);
    double longSide = std::min(ratio * 1080, 1920.0);
    size.height = even(longSide);
    size.width = even(longSide / ratio);
  }
  return std::optional<Size>(size);
}

std::variant<fs::path, std::string> movies_folder() {
  fs::path home = ombrel::homeDirectory();
  if (home.empty()) return std::string("Could not find your Videos folder.");
  if (auto configured = firstLineOf("xdg-user-dir", "VIDEOS")) {
    fs::path folder(*configured);
    // Without a configured folder the tool answers the home folder itself.
    if (folder.is_absolute() && folder.lexically_normal() != home.lexically_normal()) return folder;
  }
  return home / "Videos";
}

std::string folder_label(const fs::path& folder) {
  fs::path home = ombrel::homeDirectory().lexically_normal();
  fs::path normal = folder.lexically_normal();
  if (!home.empty()) {
    fs::path inside = normal.lexically_relative(home);
    if (!inside.empty() && *inside.begin() != ".." && inside != ".") return inside.string();
  }
  return normal.string();
}

const std::string& recordings_label() {
  static const std::string label = [] {
    auto folder = movies_folder();
    if (auto* found = std::get_if<fs::path>(&folder)) return folder_label(*found / "Ombrel");
    return std::string("Videos/Ombrel");
  }();
  return label;
}

bool whole_fragments(std::span<const uint8_t> bytes, bool first) {
  size_t at = 0;
  if (first) {
    for (const char* expected : {"ftyp", "moov"}) {
      auto box = readBox(bytes, at);
      if (!box || box->type != expected) return false;
      at += box->size;
    }
  }
  size_t pairs = 0;
  while (at < bytes.size()) {
    auto moof = readBox(bytes, at);
    if (!moof || moof->type != "moof") return false;
    at += moof->size;
    auto mdat = readBox(bytes, at);
    if (!mdat || mdat->type != "mdat") return false;
    at += mdat->size;
    ++pairs;
  }
  // A recorder may hand over its header alone before the first fragment.
  return first || pairs > 0;
}

std::string write_chunk(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorText(errno);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return errorText(errno);
  return {};
}

std::string file_stem_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  char withMillis[80];
  std::snprintf(withMillis, sizeof withMillis, "Ghost Cast %s.%03d", text, int(millis));
  return withMillis;
}

Recording::~Recording() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Recording::append(std::span<const uint8_t> bytes) {
  if (!whole_fragments(bytes, fd_ < 0)) return kIncompleteFragment;
  if (fd_ < 0) return create(bytes);
  std::string error = write_chunk(fd_, bytes);
  if (!error.empty()) {
    // Keep the file ending at the last whole piece.
    (void)!::ftruncate(fd_, off_t(total_));
    ::lseek(fd_, off_t(total_), SEEK_SET);
    ::fsync(fd_);
    return error;
  }
  total_ += bytes.size();
  return {};
}

std::string Recording::create(std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return ec.message();
  std::string stem = file_stem_now();
  int fd = -1;
  fs::path path;
  for (unsigned n = 0;; ++n) {
    path = folder_ / (n == 0 ? stem + ".mp4" : stem + " (" + std::to_string(n) + ").mp4");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return errorText(errno);
  }
  std::string error = write_chunk(fd, bytes);
  if (!error.empty()) {
    ::close(fd);
    fs::remove(path, ec);
    return error;
  }
  fd_ = fd;
  path_ = path;
  total_ = bytes.size();
  return {};
}

}  // namespace ombrel_desktop::ghost_recording
