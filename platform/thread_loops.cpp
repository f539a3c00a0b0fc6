/*
 * Starts one thread per io_context and leases out their executors, counting the live leases of
 * each loop so that lease() can pick the least used. A lease lowers its loop's count when it goes.
 */
#include "platform/thread_loops.hpp"

#include <algorithm>
#include <thread>

#include "common/thread_name.hpp"

namespace ombrel::platform {

namespace asio = boost::asio;

struct ThreadLoops::Loop {
  // A concurrency hint of 1: the loop's own thread is the only one that runs it.
  asio::io_context context{1};
  // Without outstanding work run() would return and the thread would end; the guard keeps an idle
  // loop waiting.
  asio::executor_work_guard<Executor> guard{context.get_executor()};
  std::shared_ptr<std::atomic<int>> load = std::make_shared<std::atomic<int>>(0);
  std::thread thread;
};

ThreadLoops::ThreadLoops(unsigned count, std::string name) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([context = &loop->context, name] {
      setThreadName(name);
      context->run();
    });
    loops_.push_back(std::move(loop));
  }
}

ThreadLoops::~ThreadLoops() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
}

ThreadLoops::Lease ThreadLoops::lease() {
  // Ties go to the earliest loop: loads of 1, 0, 0 choose the second.
  Loop* chosen = loops_.front().get();
  for (auto& loop : loops_)
    if (loop->load->load() < chosen->load->load()) chosen = loop.get();
  ++*chosen->load;
  return Lease(chosen->context.get_executor(), chosen->load);
}

// With 16 processors, 8 is cut to 4 loops; with 2, 1 is raised to 2.
ThreadLoops& relayLoops() {
  // Never destroyed: connections may still finish while the process exits.
  static ThreadLoops* loops = new ThreadLoops(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u), "ombrel.link.peer");
  return *loops;
}

}  // namespace ombrel::platform
