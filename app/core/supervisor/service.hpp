#pragma once
// One supervised instance of the background service: its command line, the
// thread that starts it, captures its output, restarts it with a growing delay
// and stops it, and the state the tray and the pages show.
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/supervisor/app_log.hpp"

namespace ombrel_desktop::service {

enum class State { starting = 0, running = 1, restarting = 2, stopped = 3 };
const char* stateText(State state);

struct Snapshot {
  std::string name;
  State state = State::starting;
  std::optional<uint32_t> pid;
  std::optional<uint64_t> uptime_secs;
  uint32_t restarts = 0;
  std::optional<std::string> last_exit;
  std::vector<std::string> args;

  // {"name", "state", "pid", "uptime_secs", "restarts", "last_exit", "args"} in that order.
  nlohmann::ordered_json toJson() const;
};

// What the supervisor needs of the app around it.
struct AppHandle {
  // Asks the app to end its event loop with this status (the main instance
  // ended cleanly). Called from a supervisor thread.
  std::function<void(int)> exit;
  // The app's own executable, to tell a running app from an orphan's new parent.
  std::filesystem::path executable;
};

using StateListener = std::function<void(const std::string& name, State state)>;

struct ServiceConfig {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::string> legacyName;
  std::string name;
  std::optional<uint16_t> probePort;
  bool independent = false;
  bool detached = false;
  bool attached = false;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> create(ServiceConfig config, std::shared_ptr<Log> log);
  ~Service();

  const std::string& name() const { return config_.name; }
  bool detached() const { return config_.detached; }
  const ServiceConfig& config() const { return config_; }

  // Installs the listener, deals with a process left by an earlier start of
  // the app and starts the supervisor thread. Called once. Returns false when
  // the thread cannot be created.
  bool start(AppHandle app, StateListener listener);

  // Ends the current run (or the wait before the next one) and starts again at once.
  void restart();

  struct ShutdownWait {
    bool wait = false;
    uint32_t pid = 0;
  };
  // Marks the service as shutting down; with `force`, or for a service that is
  // not detached, its process is sent SIGTERM and the caller should wait for it.
  ShutdownWait begin_shutdown(bool force);

  Snapshot snapshot() const;
  void set_state(State state);
  void note(const std::string& text);
  void emit(const std::string& stream, std::string_view bytes);

 private:
  friend void shutdown_all(const std::vector<std::shared_ptr<Service>>&, bool);
  struct Adoption {
    uint32_t pid = 0;
    std::filesystem::path pidFile;
  };
  struct Run;

  Service(ServiceConfig config, std::shared_ptr<Log> log);
  void supervise(std::optional<Adoption> adoption);
  // Waits until the delay has passed or a restart or shutdown is asked for.
  void waitDelay(std::chrono::seconds delay);
  bool shuttingDown() const;

  const ServiceConfig config_;
  const std::shared_ptr<Log> log_;
  AppHandle app_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::optional<std::string> lastExit_;
  std::optional<uint32_t> pid_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  int stdin_ = -1;
  uint32_t restarts_ = 0;
  bool restartRequested_ = false;
  bool shuttingDown_ = false;
  bool terminateSent_ = false;
  State state_ = State::starting;
  std::chrono::seconds delay_{1};

  std::mutex listenerLock_;
  StateListener listener_;
};

// Begins shutting every service down, then waits for each in order, up to 3 s
// apiece, killing what is left.
void shutdown_all(const std::vector<std::shared_ptr<Service>>& services, bool force);

}  // namespace ombrel_desktop::service
