#pragma once
// Outside programs run by the pack manager (the pack builder, curl, git-lfs):
// started with chosen standard streams and environment changes, watched by
// polling, killed when they overrun.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace ombrel_desktop::packs {

class Child {
 public:
  struct Options {
    std::vector<std::string> arguments;  // argv[0] is the program path
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> directory;
    bool stdin_pipe = false;              // else /dev/null
    bool capture_stdout = false;          // else stdout_file or /dev/null
    std::optional<std::filesystem::path> stdout_file;  // created (0666 before the mask), truncated
    bool capture_stderr = false;          // else /dev/null
    // What a captured output keeps: by default all it gives. With `line`
    // set, only the last complete line that `line` accepts and the line
    // still being written (when accepted), each of at most `line_limit`
    // bytes (longer lines are dropped), so a program that writes without end
    // costs no more memory than that.
    struct Keep {
      std::function<bool(std::string_view line)> line;
      size_t line_limit = 1u << 20;
    };
    Keep stdout_keep, stderr_keep;
  };

  // Starts the program; the system's error text when it cannot start.
  static std::variant<Child, std::string> start(const Options& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();  // kills and reaps a child still running

  // Writes to standard input and closes it.
  void feed_and_close(const std::string& text);

  // The exit status once the child has ended (128 + signal for a signal), or
  // nullopt while it runs; an error text when its status cannot be read.
  std::variant<std::optional<int>, std::string> poll();
  bool signalled() const { return signalled_; }
  void kill_and_wait();

  // Whether an output is still open: the child, or a program it left
  // running, may still write to it.
  bool output_open() const;
  // Waits until the outputs close or `deadline` passes, then stops reading.
  void finish_output(std::chrono::steady_clock::time_point deadline);
  // Takes what the outputs hold and stops reading them.
  void stop_output();
  // What standard output has given so far (as kept).
  std::string stdout_so_far() const;
  // Bytes both outputs have given so far, kept or not.
  uint64_t output_bytes() const;

  // The collected output; reading stops here, so call it once the child has
  // ended (and finish_output when what others write later counts).
  std::string take_stdout();
  std::string take_stderr();

 private:
  Child() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool ended_ = false;
  bool signalled_ = false;
  int status_ = 0;
  struct Output {
    explicit Output(Options::Keep keep) : keep(std::move(keep)) {}
    ~Output();
    void read(int fd);
    void take(const char* bytes, size_t size);
    std::string kept() const;  // under the mutex
    const Options::Keep keep;
    mutable std::mutex mutex;
    std::string text;      // all of it, or with a line filter the line being written
    std::string lastLine;  // with a line filter: the last accepted line
    bool overlong = false;  // the line being written passed the limit
    std::atomic<uint64_t> bytes{0};
    std::thread reader;
    int stop[2] = {-1, -1};  // a byte here stops the reader
    std::atomic<bool> done{false};
  };
  std::unique_ptr<Output> out_, err_;
};

}  // namespace ombrel_desktop::packs
