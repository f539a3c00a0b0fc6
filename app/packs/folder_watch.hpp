#pragma once
// Change notices for linked folders through inotify, so that unchanged
// folders are not walked at every tick. A folder whose watch could not be set
// (it does not exist yet, the watch limit is reached) or whose notices were
// lost counts as changed every time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace ombrel_desktop::packs {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  void add(uint64_t key, const std::filesystem::path& folder);
  void remove(uint64_t key);
  // Reads the notices that arrived; true when the folder of `key` may have
  // changed since the last call for that key.
  bool changed(uint64_t key);

 private:
  void drain();
  void watch_tree(uint64_t key, const std::filesystem::path& folder);
  void forget(uint64_t key);

  std::mutex lock_;
  int fd_ = -1;
  std::map<int, std::pair<uint64_t, std::filesystem::path>> watches_;  // descriptor -> key, folder
  std::map<uint64_t, std::filesystem::path> folders_;
  std::set<uint64_t> dirty_;
  std::set<uint64_t> unwatched_;
};

}  // namespace ombrel_desktop::packs
