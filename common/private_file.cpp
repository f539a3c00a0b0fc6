#include "private_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

namespace ombrel {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeWithMode(const std::filesystem::path& path, const void* data, size_t size, unsigned mode) {
  std::error_code ec;
  auto parent = path.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
    ::chmod(parent.c_str(), 0700);
  }
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return lastError();
  ::fchmod(fd, mode);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = lastError();
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = lastError();
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = lastError();
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace

std::error_code writePrivate(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  return writeWithMode(path, bytes.data(), bytes.size(), 0600);
}

std::error_code writePrivate(const std::filesystem::path& path, std::string_view text) {
  return writeWithMode(path, text.data(), text.size(), 0600);
}

std::error_code writeAtomic(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  return writeWithMode(path, text.data(), text.size(), mode);
}

pid_t pidFromDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  pid_t pid = 0;
  for (char c : digits) pid = pid * 10 + (c - '0');
  return pid;
}

size_t removeStaleTemporaries(const std::filesystem::path& folder,
                              const std::function<pid_t(std::string_view name)>& writerOf) {
  std::error_code ec;
  size_t removed = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    pid_t writer = writerOf(it->path().filename().string());
    if (writer <= 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;  // its writer may still run
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

size_t removeStaleTemporaries(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  return removeStaleTemporaries(folder, [&](std::string_view name) -> pid_t {
    if (!name.starts_with(prefix)) return 0;
    std::string_view rest = name.substr(prefix.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    return pidFromDigits(rest.substr(0, dash));
  });
}

std::error_code readFile(const std::filesystem::path& path, std::string& out) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {errno ? errno : ENOENT, std::generic_category()};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return {};
}

}  // namespace ombrel
