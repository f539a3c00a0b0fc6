#pragma once
// What the machine and this process spend, for benchmark lines: the load
// average, and this process's processor time by thread, so that a sender and
// a receiving peer in the same process (or a painter thread beside them) can
// be told apart by their threads' names.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace ombrel::bench {

// "load average 1 / 5 / 15 min: a / b / c".
inline std::string loadAverage() {
  double one = 0, five = 0, fifteen = 0;
  std::ifstream in("/proc/loadavg");
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average 1 / 5 / 15 min: %.1f / %.1f / %.1f", one, five, fifteen);
  return text;
}

// Processor seconds (user and system) of each thread of this process, by
// thread id, with its name.
struct ThreadTime {
  std::string name;
  double seconds = 0;
};
inline std::map<long, ThreadTime> threadTimes() {
  std::map<long, ThreadTime> times;
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return times;
  while (auto* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "tid (name) state ..." where utime and stime are the 14th and 15th fields.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    ThreadTime t;
    t.name = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    t.seconds = static_cast<double>(utime + stime) / ticks;
    times[std::stol(entry->d_name)] = t;
  }
  ::closedir(tasks);
  return times;
}

// Processor seconds spent between two samples by the threads `counted` picks
// (threads that ended in between are lost; those that began count whole).
inline double threadSecondsSince(const std::map<long, ThreadTime>& before, const std::map<long, ThreadTime>& after,
                                 const std::function<bool(const std::string& name)>& counted) {
  double seconds = 0;
  for (const auto& [tid, t] : after) {
    if (!counted(t.name)) continue;
    auto earlier = before.find(tid);
    seconds += t.seconds - (earlier == before.end() ? 0 : earlier->second.seconds);
  }
  return seconds;
}

}  // namespace ombrel::bench
