#include "process_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace ombrel::platform {

namespace {
std::mutex& handlersLock() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::function<void()>>& handlers() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}
}  // namespace

void atExit(std::function<void()> handler) {
  std::lock_guard lock(handlersLock());
  handlers().push_back(std::move(handler));
}

void exitProcess(int code) {
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(handlersLock());
    list.swap(handlers());
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void exitImmediately(int code) {
  std::fflush(stdout);
  ::_exit(code);
}

}  // namespace ombrel::platform
