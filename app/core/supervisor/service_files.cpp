#include "app/core/supervisor/service_files.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/paths.hpp"
#include "common/private_file.hpp"

namespace ombrel_desktop::service {

namespace fs = std::filesystem;

fs::path sidecar(const std::string& name) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().empty()) return name;
  return exe.parent_path() / name;
}

std::string fnv1a64Hex(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::optional<fs::path> runFilesDirectory() {
  auto temporary = ombrel::perUserTemporaryDirectory();
  if (!temporary) return std::nullopt;
  fs::path dir = *temporary / "dev.brevant.ombrel.mac";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  return dir;
}

namespace {
std::optional<fs::path> runFile(const std::string& name, const fs::path& program, const char* extension) {
  auto dir = runFilesDirectory();
  if (!dir) return std::nullopt;
  return *dir / (name + "-" + fnv1a64Hex(program.native()) + extension);
}
}  // namespace

std::optional<fs::path> pid_file_for(const std::string& name, const fs::path& program) {
  return runFile(name, program, ".pid");
}

std::optional<fs::path> log_file_for(const std::string& name, const fs::path& program) {
  return runFile(name, program, ".log");
}

std::optional<uint32_t> parsePid(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> readPidFile(const fs::path& path) {
  std::string text;
  if (ombrel::readFile(path, text)) return std::nullopt;
  return parsePid(text);
}

namespace {

// The parent pid from /proc/PID/stat: the fourth field, counted after the
// command name's closing parenthesis (the name itself may hold blanks).
std::optional<long> parentOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = -1;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

std::optional<fs::path> executableOf(long pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

bool samePath(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path left = fs::weakly_canonical(a, ec);
  if (ec) left = a.lexically_normal();
  fs::path right = fs::weakly_canonical(b, ec);
  if (ec) right = b.lexically_normal();
  // Compared component by component, so "a//b" and "a/b" agree.
  return std::equal(left.begin(), left.end(), right.begin(), right.end());
}

}  // namespace

bool isOrphanedCopy(uint32_t pid, const fs::path& program, const fs::path& app) {
  if (pid == 0 || pid > 0x7FFFFFFFU || static_cast<pid_t>(pid) == ::getpid()) return false;
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto exe = executableOf(pid);
  if (!exe || !samePath(*exe, program)) return false;
  auto parent = parentOf(pid);
  if (!parent) return false;
  if (*parent == 1) return true;
  // Orphans are handed to the nearest child subreaper (a user's service
  // manager, for one) rather than to init; such a parent is not an app.
  if (*parent <= 0) return false;
  auto parentExe = executableOf(*parent);
  if (!parentExe) {
    // A parent of another user (the system's service manager) cannot be read.
    struct stat ps{};
    return ::stat(("/proc/" + std::to_string(*parent)).c_str(), &ps) == 0 && ps.st_uid != ::getuid();
  }
  return !samePath(*parentExe, app);
}

bool processExists(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFU) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent's wait is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace ombrel_desktop::service
