#include "app/extensions/package_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "app/extensions/ids.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/manifest.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/new_file.hpp"

namespace ombrel_desktop::extensions::package {

namespace fs = std::filesystem;

std::mutex EDITING;

namespace {

const char* const kOtherExtension = "The destination already belongs to a different extension.";

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out += alphabet[pick(device)];
  return out;
}

// Removes the install folder with everything in it when the install ends.
struct InstallFolder {
  fs::path path;
  ~InstallFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Holds the extensions folder's lock: install folders are made and removed
// only under it, in this process and in others (the command-line install).
struct FolderLock {
  int fd = -1;
  explicit FolderLock(const fs::path& folder) : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fd = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd >= 0) ::close(fd);
  }
};

bool install_folder_name(const std::string& name) {
  constexpr std::string_view prefix = ".install-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Install folders found while holding the lock were left by an install that
// never ended (a crash or a kill).
void remove_left_install_folders(const fs::path& extensions) {
  std::error_code ec;
  for (fs::directory_iterator it(extensions, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!install_folder_name(it->path().filename().string()) || it->is_symlink(ignored) || !it->is_directory(ignored))
      continue;
    fs::remove_all(it->path(), ignored);
  }
}

Result<void> create_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return failure(failure_text(ec));
  return {};
}

}  // namespace

Result<void> checked_install(const fs::path& folder, std::string_view id) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(kOtherExtension);
  auto manifest = load(folder);
  if (!manifest) return manifest.failed();
  if (manifest->id() != id) return failure(kOtherExtension);
  return {};
}

Result<void> install(const fs::path& extensions, const fs::path& path, std::string_view reviewed_sha256) {
  std::lock_guard lock(EDITING);
  auto info = read_package(path);
  if (!info) return info.failed();
  if (info->sha256 != reviewed_sha256) return failure("The package changed after it was reviewed. Choose it again.");
  if (auto made = create_parents(extensions); !made) return made;
  FolderLock folder_lock(extensions);
  if (folder_lock.fd < 0) return failure(system_text(errno));
  remove_left_install_folders(extensions);

  InstallFolder staging;
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = extensions / (".install-" + random_suffix());
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      staging.path = candidate;
      break;
    }
    if (errno != EEXIST || attempt > 100) return failure(system_text(errno));
  }
  // The files map is ordered by path, so parents come before what they hold.
  for (const auto& [name, bytes] : info->files) {
    fs::path target = staging.path / name;
    if (auto made = create_parents(target.parent_path()); !made) return made;
    if (auto written = write_new_file(target, bytes); !written) return written;
  }
  std::error_code ec;
  fs::path unpacked = fs::canonical(staging.path, ec);
  if (ec) return failure(failure_text(ec));
  auto manifest = load(unpacked);
  if (!manifest) return manifest.failed();
  // Checks that the main script resolves inside the unpacked folder.
  if (auto ext = std::move(*manifest).extension(unpacked, info->id); !ext) return ext.failed();

  fs::path disabled = disabled_directory(extensions) / info->id;
  fs::path destination = exists_no_follow(disabled) ? disabled : extensions / info->id;
  if (!exists_no_follow(destination)) {
    if (::rename(staging.path.c_str(), destination.c_str()) != 0) return failure(system_text(errno));
    staging.path.clear();
    return {};
  }
  if (auto ok = checked_install(destination, info->id); !ok) return ok;
  if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0)
    return failure(system_text(errno));
  // The previous contents now sit in the install folder and go with it.
  return {};
}

void remove_stale_install_folders(const fs::path& extensions) {
  std::lock_guard lock(EDITING);
  struct stat st {};
  if (::lstat(extensions.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  FolderLock folder_lock(extensions);
  if (folder_lock.fd >= 0) remove_left_install_folders(extensions);
}

Result<void> set_enabled(const fs::path& extensions, std::string_view id, bool enabled) {
  if (!valid_id(id)) return failure("Invalid extension ID.");
  std::lock_guard lock(EDITING);
  fs::path active = extensions / std::string(id);
  fs::path disabled = disabled_directory(extensions) / std::string(id);
  const fs::path& from = enabled ? disabled : active;
  const fs::path& to = enabled ? active : disabled;
  if (auto ok = checked_install(from, id); !ok) return ok;
  if (exists_no_follow(to)) return failure("Another copy of this extension is already there.");
  if (auto made = create_parents(to.parent_path()); !made) return made;
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(system_text(errno));
  return {};
}

}  // namespace ombrel_desktop::extensions::package
