#include "paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ombrel {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path homeDirectory() {
  if (auto home = environment("HOME"); home && !home->empty()) return *home;
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::filesystem::path applicationSupportDirectory() {
  auto data = environment("XDG_DATA_HOME");
  std::filesystem::path base = (data && !data->empty()) ? std::filesystem::path(*data)
                                                        : homeDirectory() / ".local" / "share";
  return base / "dev.brevant.ombrel";
}

std::optional<std::filesystem::path> perUserTemporaryDirectory() {
  if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return std::filesystem::path(*runtime);
  std::filesystem::path dir = "/tmp/ombrel-" + std::to_string(getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0777) != 0700) return std::nullopt;
  return dir;
}

std::filesystem::path executableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::optional<std::filesystem::path> resourceDirectory() {
  auto dir = executableDirectory().parent_path() / "share" / "ombrel";
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

}  // namespace ombrel
