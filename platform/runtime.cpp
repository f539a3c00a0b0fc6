#include "runtime.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "common/thread_name.hpp"

namespace ombrel::platform {

namespace {

struct Pool {
  asio::io_context context;
  asio::executor_work_guard<Executor> guard{context.get_executor()};
  std::vector<std::thread> threads;
  Pool(unsigned count, const char* name) {
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([this, name] {
        setThreadName(name);
        context.run();
      });
      threads.back().detach();
    }
  }
};

// Process-wide and never destroyed: threads may still run while the process exits.
Pool& pool() {
  static Pool* instance = new Pool(std::clamp(std::thread::hardware_concurrency(), 4u, 16u), "ombrel.pool");
  return *instance;
}

Pool& networkPool() {
  static Pool* instance = new Pool(2, "ombrel.net");
  return *instance;
}

struct Main {
  asio::io_context context;
  asio::executor_work_guard<Executor> guard{context.get_executor()};
};

Main& mainState() {
  static Main* instance = new Main();
  return *instance;
}

}  // namespace

asio::io_context& mainLoop() { return mainState().context; }

void runMainLoop() { mainState().context.run(); }

void stopMainLoop() {
  mainState().guard.reset();
  mainState().context.stop();
}

asio::io_context& workers() { return pool().context; }

SerialQueue makeQueue(const std::string&) { return asio::make_strand(workers().get_executor()); }

asio::io_context& network() { return networkPool().context; }

SerialQueue makeNetworkQueue(const std::string&) { return asio::make_strand(network().get_executor()); }

void runAfter(double seconds, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(workers());
  timer->expires_after(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
  timer->async_wait([timer, work = std::move(work)](const boost::system::error_code&) { work(); });
}

}  // namespace ombrel::platform
