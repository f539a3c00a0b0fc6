#include "tests/support/leftover_processes.hpp"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

// The value of the mark in a process's environment, or "" without one.
std::string markOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return {};
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = std::string(kOwnerVariable) + "=";
  for (std::size_t at = 0; at < environment.size();) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, key.size(), key) == 0) return environment.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return {};
}

// Every other process with a mark, by mark.
std::multimap<std::string, pid_t> markedProcesses() {
  std::multimap<std::string, pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    if (std::string mark = markOf(pid); !mark.empty()) out.emplace(std::move(mark), pid);
  }
  return out;
}

// Still running: neither gone nor a zombie (this process's children are reaped here).
bool running(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

void endAll(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> left = pids;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, [](pid_t pid) { return !running(pid); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace

void markDescendants(const std::string& mark) { ::setenv(kOwnerVariable, mark.c_str(), 1); }

void endMarkedProcesses(const std::string& mark) {
  // A process may start another while the first ones end: look again until
  // none is left (a few rounds at most).
  for (int round = 0; round < 5; ++round) {
    std::vector<pid_t> pids;
    const auto marked = markedProcesses();
    auto [first, last] = marked.equal_range(mark);
    for (auto it = first; it != last; ++it) pids.push_back(it->second);
    if (pids.empty()) return;
    endAll(pids);
  }
}

void endProcessesOfGoneOwners() {
  std::vector<pid_t> pids;
  for (const auto& [mark, pid] : markedProcesses()) {
    const auto dash = mark.find('-');
    if (dash == std::string::npos || dash == 0 || mark.find_first_not_of("0123456789") != dash) continue;
    const long owner = std::strtol(mark.substr(0, dash).c_str(), nullptr, 10);
    if (owner <= 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    pids.push_back(pid);
  }
  endAll(pids);
}

}  // namespace ombrel::testing
