#include "app/packs/folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ombrel_desktop::packs {

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
}

FolderWatch::FolderWatch() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::watch_tree(uint64_t key, const fs::path& folder) {
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    int wd = fd_ >= 0 ? ::inotify_add_watch(fd_, current.c_str(), kMask) : -1;
    if (wd < 0) {
      unwatched_.insert(key);
      return;
    }
    watches_[wd] = {key, current};
    std::error_code error;
    for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      if (!name.empty() && name.front() == '.') continue;
      std::error_code type_error;
      if (it->is_directory(type_error) && !it->is_symlink(type_error)) stack.push_back(it->path());
    }
  }
}

void FolderWatch::forget(uint64_t key) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.first == key) {
      if (fd_ >= 0) ::inotify_rm_watch(fd_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderWatch::add(uint64_t key, const fs::path& folder) {
  std::lock_guard guard(lock_);
  forget(key);
  folders_[key] = folder;
  unwatched_.erase(key);
  dirty_.insert(key);
  watch_tree(key, folder);
}

void FolderWatch::remove(uint64_t key) {
  std::lock_guard guard(lock_);
  forget(key);
  folders_.erase(key);
  dirty_.erase(key);
  unwatched_.erase(key);
}

void FolderWatch::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  std::set<uint64_t> rewatch;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Notices were lost: every folder may have changed.
        for (const auto& [key, folder] : folders_) dirty_.insert(key);
        continue;
      }
      auto watch = watches_.find(event->wd);
      if (watch == watches_.end()) continue;
      uint64_t key = watch->second.first;
      dirty_.insert(key);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) rewatch.insert(key);
      bool directory = event->mask & IN_ISDIR;
      bool hidden = event->len > 0 && event->name[0] == '.';
      if (directory && !hidden && (event->mask & (IN_CREATE | IN_MOVED_TO)))
        watch_tree(key, watch->second.second / event->name);
    }
  }
  // A watched folder went away: watch the whole tree again from its root,
  // or walk it at every tick until it is back.
  for (uint64_t key : rewatch) {
    forget(key);
    unwatched_.erase(key);
    if (auto folder = folders_.find(key); folder != folders_.end()) watch_tree(key, folder->second);
  }
}

bool FolderWatch::changed(uint64_t key) {
  std::lock_guard guard(lock_);
  drain();
  if (unwatched_.count(key)) {
    // Try again: the folder may exist now.
    forget(key);
    unwatched_.erase(key);
    if (auto folder = folders_.find(key); folder != folders_.end()) watch_tree(key, folder->second);
    return true;
  }
  return dirty_.erase(key) > 0;
}

}  // namespace ombrel_desktop::packs
