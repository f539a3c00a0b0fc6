#include "terminal/sync/worker.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread_name.hpp"
#include "terminal/sync/ombrel_tmux_sync.h"
#include "terminal/sync/state_dir.hpp"
#include "terminal/protocol/utf8.hpp"

namespace ombrel_tmux_sync::macos {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr const char* kThreadName = "Ombrel tmux sync";

}  // namespace

void StopSignal::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  if (context_) context_->stop();
}

bool StopSignal::stopped() {
  std::lock_guard guard(lock_);
  return stopped_;
}

void StopSignal::attach(asio::io_context* context) {
  std::lock_guard guard(lock_);
  context_ = context;
  if (stopped_ && context_) context_->stop();
}

std::chrono::milliseconds next_delay(std::chrono::milliseconds delay, std::chrono::steady_clock::duration ran,
                                     const Timing& timing) {
  if (ran >= timing.reset_after) delay = timing.first_delay;
  return delay;
}

void serve(const host::Config& config, fs::path control_socket, std::shared_ptr<StopSignal> stop, Timing timing,
           std::function<void(const host::RunInfo&)> started, Reporter reporter) {
  auto report = [&](const std::string& text) {
    const std::string line = std::string(kThreadName) + ": " + text;
    if (reporter)
      reporter(line);
    else
      ombrel::log(line);
  };
  std::chrono::milliseconds delay = timing.first_delay;
  for (;;) {
    const auto run_start = std::chrono::steady_clock::now();
    {
      std::optional<asio::io_context> runtime;
      try {
        runtime.emplace(1);
      } catch (const std::exception& e) {
        report(e.what());
        return;
      }
      std::optional<SyncError> ended;
      asio::co_spawn(*runtime, host::run(config, control_socket, host::terminal_stack(), started),
                     [&](std::exception_ptr failure, SyncError error) {
                       if (failure) {
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           error = SyncError(e.what());
                         } catch (...) {
                           error = SyncError("the sync host failed");
                         }
                       }
                       ended = std::move(error);
                       runtime->stop();
                     });
      stop->attach(&*runtime);
      try {
        runtime->run();
      } catch (const std::exception& e) {
        if (!ended) ended = SyncError(e.what());
      }
      stop->attach(nullptr);
      if (stop->stopped()) return;  // dropping the runtime ends the host
      if (ended && !ended->chain().empty()) report(ended->text());
    }  // the run's listeners, sockets and tasks go with its runtime

    delay = next_delay(delay, std::chrono::steady_clock::now() - run_start, timing);
    {
      std::optional<asio::io_context> runtime;
      try {
        runtime.emplace(1);
      } catch (...) {
        return;
      }
      asio::steady_timer timer(*runtime, delay);
      timer.async_wait([&](boost::system::error_code) { runtime->stop(); });
      stop->attach(&*runtime);
      runtime->run();
      stop->attach(nullptr);
      if (stop->stopped()) return;
    }
    delay = std::min(delay * 2, timing.max_delay);
  }
}

const fs::path& state() {
  static const fs::path dir = state::StateDir::macos_tmux_path();
  return dir;
}

namespace {

struct Worker {
  std::thread thread;
  std::shared_ptr<StopSignal> stop;
};

std::mutex worker_lock;
std::optional<Worker> worker_slot;

std::string text_of(const char* s) {
  std::string in = s ? s : "";
  // Invalid UTF-8 becomes U+FFFD.
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t len = 1;
    while (i + len <= in.size() && !pelk_bridge::valid_utf8(std::string_view(in).substr(i, len)) && len < 4) ++len;
    if (i + len <= in.size() && pelk_bridge::valid_utf8(std::string_view(in).substr(i, len))) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

}  // namespace ombrel_tmux_sync::macos

using namespace ombrel_tmux_sync;
namespace fs = std::filesystem;

extern "C" bool ombrel_tmux_sync_start(const char* session, uint16_t port, const char* socket, const char* scope) {
  host::Config config;
  config.session = macos::text_of(session);
  if (std::string s = macos::text_of(socket); !s.empty()) config.terminal_socket = fs::path(s);
  if (auto v = ombrel::environment("OMBREL_TMUX_SOCKET")) config.tmux_socket = fs::path(*v);
  config.state_dir = macos::state();
  config.port = port;
  const std::string scope_text = macos::text_of(scope);

  std::lock_guard guard(macos::worker_lock);
  if (macos::worker_slot) return true;
  auto stop = std::make_shared<macos::StopSignal>();
  fs::path control_path = state::StateDir::tmux_control_socket_in(config.state_dir, scope_text);
  try {
    std::thread thread([config, control_path, stop] {
      ombrel::setThreadName(macos::kThreadName);
      macos::serve(config, control_path, stop);
    });
    macos::worker_slot = macos::Worker{std::move(thread), stop};
  } catch (const std::system_error& e) {
    std::string text = "Ombrel tmux sync: " + e.code().message();
    ombrel::log(text);
    return false;
  }
  return true;
}

extern "C" void ombrel_tmux_sync_stop(void) {
  std::lock_guard guard(macos::worker_lock);
  if (!macos::worker_slot) return;
  macos::Worker worker = std::move(*macos::worker_slot);
  macos::worker_slot.reset();
  worker.stop->stop();
  if (worker.thread.joinable()) worker.thread.join();
}

extern "C" char* ombrel_tmux_sync_socket(void) {
  const fs::path path = state::StateDir::socket_path(macos::state(), "terminals");
  return ::strdup(path.c_str());
}

extern "C" void ombrel_tmux_sync_free_socket(char* socket) { std::free(socket); }

extern "C" bool ombrel_tmux_sync_hand_over(int fd, const char* peer) {
  return host::hand_over(fd, peer ? std::string(peer) : std::string());
}
