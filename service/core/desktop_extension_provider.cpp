#include "desktop_extension_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "common/json_reading.hpp"
#include "common/paths.hpp"
#include "platform/descriptors.hpp"
#include "service/core/frame.hpp"

extern char** environ;

namespace ombrel::service {

namespace fs = std::filesystem;

fs::path DesktopExtensionProvider::directory() {
  if (auto value = environment("OMBREL_EXTENSIONS_DIRECTORY"); value && !value->empty() && (*value)[0] == '/')
    return *value;
  return applicationSupportDirectory().parent_path() / "dev.brevant.ombrel.desktop.local" / "extensions";
}

bool DesktopExtensionProvider::contributes(const fs::path& folder,
                                           const std::function<bool(const nlohmann::json&)>& matching) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return false;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    fs::path manifest = entry.path() / "package.json";
    if (lstat(manifest.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    int fd = open(manifest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buffer[8192];
    bool failed = false;
    while (data.size() <= 65'536) {
      ssize_t n = read(fd, buffer, std::min<size_t>(sizeof(buffer), 65'537 - data.size()));
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (data.size() >= 65'537) break;
    }
    close(fd);
    if (failed || data.empty() || data.size() > 65'536) continue;
    auto document = readJsonOrDiscarded(data);
    if (document.is_discarded() || !document.is_object()) continue;
    auto contributions = document.find("contributes");
    if (contributions == document.end() || !contributions->is_object()) continue;
    if (matching(*contributions)) return true;
  }
  return false;
}

bool DesktopExtensionProvider::providesSpeechRecognizer(const std::string& name, const fs::path& folder) {
  return contributes(folder, [&](const nlohmann::json& c) {
    auto list = c.find("speechRecognizers");
    if (list == c.end() || !list->is_array()) return false;
    bool found = false;
    for (const auto& item : *list) {
      if (!item.is_string()) return false;
      found = found || item == name;
    }
    return found;
  });
}

bool DesktopExtensionProvider::handles(const std::string& appBundleId, const std::optional<std::string>& kind,
                                       const fs::path& folder) {
  return contributes(folder, [&](const nlohmann::json& c) {
    auto list = c.find("windowDropProviders");
    if (list == c.end() || !list->is_array()) return false;
    for (const auto& item : *list)
      if (!item.is_object()) return false;
    for (const auto& provider : *list) {
      auto id = provider.find("appBundleId");
      if (id == provider.end() || !id->is_string() || *id != appBundleId) continue;
      auto k = provider.find("kind");
      if (k != provider.end() && k->is_string()) {
        if (kind && *k == *kind) return true;
      } else if (!kind) {
        return true;
      }
    }
    return false;
  });
}

std::optional<fs::path> DesktopExtensionProvider::sibling(const std::string& name) {
  fs::path path = executableDirectory() / name;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

std::optional<std::string> DesktopExtensionProvider::resolve(const std::string& appBundleId, const nlohmann::json& input) {
  auto program = sibling("ombrel-desktop");
  if (!program) return std::nullopt;
  return resolve(*program, directory(), appBundleId, input);
}

std::optional<std::string> DesktopExtensionProvider::resolve(const fs::path& desktop, const fs::path& folder,
                                                             const std::string& appBundleId,
                                                             const nlohmann::json& input,
                                                             std::chrono::milliseconds timeLimit) {
  struct stat program {};
  if (stat(desktop.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) return std::nullopt;
  Bytes json = jsonBody(input);
  std::string inputText(json.begin(), json.end());
  std::vector<std::string> args = {desktop.string(), "--extension-resolve", folder.string(), appBundleId, inputText};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  platform::closeInheritedDescriptors(&actions);
  // Its own process group, so that a resolver that overstays goes with
  // whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, desktop.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::system_error(rc, std::generic_category(), "ombrel-desktop");
  }
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::string output;
  bool overstayed = false;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overstayed = true;
      break;
    }
    pollfd wait{pipeFds[0], POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (output.size() > kResolveOutputLimit) {
      overstayed = true;
      break;
    }
  }
  close(pipeFds[0]);
  if (overstayed) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overstayed) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return std::nullopt;
}

}  // namespace ombrel::service
