#pragma once
// For tests of the terminal libraries and their users: a private ombrel-tmux
// server on its own socket in a private folder, and running coroutines to
// completion with a limit. Tests that use it link ombrel_terminal_multiplexer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "terminal/multiplexer/commands.hpp"
#include "terminal/multiplexer/launch_config.hpp"

namespace mux_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path make_temp_dir(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / (std::string("mux-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Runs the io_context until `done()` or the limit.
template <class Pred>
bool pump(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

template <class T>
T sync(asio::io_context& io, asio::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  if (!pump(io, [&] { return done; }, limit)) throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A tmux server of our own (started on first command), torn down at the end.
class Server {
 public:
  Server() : dir_(make_temp_dir("tmux")) {
    tmux.executable = fs::path(OMBREL_BIN_DIR) / "ombrel-tmux";
    tmux.socket = pelk_tmux::control::Tmux::SocketPath{dir_ / "tmux.sock"};
    std::error_code ec;
    tmux.configuration = pelk_tmux::write_config(dir_ / "terminals", ec);
    tmux.environment_removals = pelk_tmux::harness_env();
    tmux.environment_additions = pelk_tmux::utf8_locale();
    tmux.environment_additions.emplace_back("HOME", dir_.string());
    tmux.environment_additions.emplace_back("SHELL", "/bin/sh");
    tmux.environment_additions.emplace_back("PS1", "$ ");
  }
  ~Server() {
    try {
      sync(io, tmux.oneshot(pelk_tmux::control::Cmd("kill-server")), 5s);
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  pelk_tmux::control::LinesResult run(const pelk_tmux::control::Cmd& cmd) { return sync(io, tmux.oneshot(cmd)); }
  pelk_tmux::control::Lines must(const pelk_tmux::control::Cmd& cmd) {
    auto r = run(cmd);
    if (!r.ok()) ADD_FAILURE() << cmd.line() << ": " << r.error().display();
    return r.ok() ? r.value() : pelk_tmux::control::Lines{};
  }
  const fs::path& dir() const { return dir_; }

  asio::io_context io;
  pelk_tmux::control::Tmux tmux;

 private:
  fs::path dir_;
};

}  // namespace mux_test
