#pragma once
// What this test process holds right now: its threads and resident memory
// (or another process's, by its id).
#include <dirent.h>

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

inline long residentKiB(int pid = 0) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace ombrel::testing
