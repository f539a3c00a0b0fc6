#pragma once
// What the machine and this process spend, for benchmark lines: the load
// average, this process's processor time, and its time by thread, so that a
// sender and a receiving peer in the same process (or a painter thread beside
// them) can be told apart by their threads' names. And a benchmark's way of
// running as a desktop user's session does, without the privilege to make
// threads real-time.
#include <dirent.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
  // (the three figures of /proc/loadavg)
  double one = 0, five = 0, fifteen = 0;
  std::ifstream in("/proc/loadavg");
  in >> one >> five >> fifteen;
  char text[96];
  std::snprintf(text, sizeof text, "load average 1 / 5 / 15 min: %.1f / %.1f / %.1f", one, five, fifteen);
  return text;
}

// Processor seconds (user and system) of this process, ended threads included.
inline double processSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The WebRTC library asks for real-time scheduling of its encoder, pacer and
// decoder threads (and the encoders' worker threads inherit it). A desktop
// user's service does not get it; run as root, this process would. Gives up
// that privilege for this process and the programs it starts (the bounding
// set, the process's capabilities, a real-time limit of 0), so that the
// figures are those of a user's session; true when no real-time thread can
// be made any more.
inline bool dropRealtimePriority() {
  ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // refused without the privilege to: nothing to drop then
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) == 0) {
    const unsigned bit = 1u << (CAP_SYS_NICE % 32);
    auto& set = data[CAP_SYS_NICE / 32];
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
    ::syscall(SYS_capset, &header, data);
  }
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_RTPRIO, &none);
  sched_param priority{};
  priority.sched_priority = 1;
  pthread_t self = ::pthread_self();
  int policy = 0;
  sched_param before{};
  ::pthread_getschedparam(self, &policy, &before);
  bool refused = ::pthread_setschedparam(self, SCHED_FIFO, &priority) != 0;
  if (!refused) ::pthread_setschedparam(self, policy, &before);
  return refused;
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
// (threads that ended in between are lost, those that began count whole: for
// long-lived threads only; processSeconds for the rest).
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
