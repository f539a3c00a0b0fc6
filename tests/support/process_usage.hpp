#pragma once
// What this test process (or a child of it) holds right now: its threads
// and resident memory.
#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace ombrel::testing {

inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (auto* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Of this process, or of the process `pid`.
inline long residentKiB(pid_t pid = 0) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace ombrel::testing
