#pragma once
// Child processes for the multiplexer driver: spawned with a chosen
// environment, standard streams connected to local sockets (writes to a gone
// reader fail with EPIPE instead of raising SIGPIPE), reaped asynchronously,
// and killed when their handle is dropped while they still run.
#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pelk_tmux::process {

namespace asio = boost::asio;

// What to start; not started yet.
struct Spec {
  std::string program;                                   // looked up in PATH when it holds no "/"
  std::vector<std::string> args;                         // without the program name
  std::vector<std::string> env_remove;                   // names removed from the inherited environment
  std::vector<std::pair<std::string, std::string>> env_add;  // then set, in order
};

// How one standard stream of the child is connected.
enum class Stdio { null, piped };

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the child. On failure returns null and sets `error`.
  static std::unique_ptr<Child> spawn(asio::any_io_executor executor, const Spec& spec, Stdio in, Stdio out,
                                      Stdio err, std::error_code& error);

  pid_t pid() const { return pid_; }
  // Parent ends of the piped streams (absent when not piped).
  std::optional<asio::local::stream_protocol::socket>& in() { return in_; }
  std::optional<asio::local::stream_protocol::socket>& out() { return out_; }
  std::optional<asio::local::stream_protocol::socket>& err() { return err_; }

  // Waits for the child to end; returns its wait status (as waitpid gives it).
  asio::awaitable<int> wait();
  // Sends SIGKILL while the child has not been reaped.
  void kill();

 private:
  Child(asio::any_io_executor executor, pid_t pid);
  asio::any_io_executor executor_;
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::optional<asio::local::stream_protocol::socket> in_, out_, err_;
};

// Reads everything from `socket` until its end.
asio::awaitable<std::string> read_all(asio::local::stream_protocol::socket& socket);

}  // namespace pelk_tmux::process
