#pragma once
// What this test process (or a child of it) holds right now: its threads,
// resident memory and descriptors.
#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/sanitizer_options.hpp"

// AddressSanitizer's (in the debug build): gives back what waits in its
// quarantine. Absent from other builds.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace ombrel::testing {

// AddressSanitizer holds freed memory back, in its quarantine of up to
// 256 MiB, before it is used again: a process's resident size would be
// mostly that. Both helpers below keep it out of the figures.

// The ASAN_OPTIONS for a child whose resident size a test measures: it
// gives freed memory back at once (ignored by other builds).
inline std::string asanOptionsWithoutQuarantine() { return asanOptionsWith("quarantine_size_mb=0"); }

// True in the debug build, whose programs run under AddressSanitizer.
inline bool underAddressSanitizer() { return __sanitizer_purge_allocator != nullptr; }

inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (auto* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Of this process (after the quarantine's memory went back), or of the
// process `pid`.
inline long residentKiB(pid_t pid = 0) {
  if (!pid && __sanitizer_purge_allocator) __sanitizer_purge_allocator();
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The descriptors the process `pid` holds; with `kind`, only those whose
// target begins with it ("socket:", "pipe:", "anon_inode:").
inline int descriptorCount(pid_t pid, std::string_view kind = {}) {
  int count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (kind.empty()) {
      ++count;
      continue;
    }
    std::error_code unreadable;
    count += std::filesystem::read_symlink(it->path(), unreadable).string().starts_with(kind);
  }
  return count;
}

}  // namespace ombrel::testing
