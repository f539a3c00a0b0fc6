#pragma once
// Outside programs run by the pack manager (the pack builder, curl, git-lfs):
// started with chosen standard streams and environment changes, watched by
// polling, killed when they overrun.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

  // The collected output, complete once the child has ended and been polled.
  std::string take_stdout();
  std::string take_stderr();

 private:
  Child() = default;
  void join_readers();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool ended_ = false;
  bool signalled_ = false;
  int status_ = 0;
  struct Output {
    std::string text;
    std::thread reader;
  };
  std::unique_ptr<Output> out_, err_;
};

}  // namespace ombrel_desktop::packs
