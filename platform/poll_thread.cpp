#include "platform/poll_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/thread_name.hpp"

namespace ombrel::platform {

struct PollThread::State {
  std::mutex lock;
  std::deque<std::function<void()>> work;
  int wake = -1;
  Owner owner;

  void run(const std::string& name) {
    setThreadName(name);
    while (true) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard guard(lock);
        batch.swap(work);
      }
      for (auto& item : batch) item();
      if (owner.serve) owner.serve();
      pollfd fds[2] = {{wake, POLLIN, 0}, {owner.descriptor ? owner.descriptor() : -1, POLLIN, 0}};
      ::poll(fds, fds[1].fd >= 0 ? 2 : 1, owner.timeoutMs ? owner.timeoutMs() : -1);
      if (fds[0].revents & POLLIN) {
        uint64_t value;
        [[maybe_unused]] auto n = ::read(wake, &value, sizeof value);
      }
    }
  }
};

PollThread::PollThread(const std::string& name, Owner owner) : state_(new State()) {
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->owner = std::move(owner);
  std::thread([state = state_, name] { state->run(name); }).detach();
}

void PollThread::post(std::function<void()> work) {
  {
    std::lock_guard guard(state_->lock);
    state_->work.push_back(std::move(work));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
}

void PollThread::postAndWait(std::function<void()> work) {
  std::promise<void> done;
  auto future = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  future.wait();
}

}  // namespace ombrel::platform
