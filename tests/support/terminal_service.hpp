#pragma once
// A terminal service on its own io_context thread over a private ombrel-tmux
// server with one session "main" (80x24), for tests that talk to its socket.
// Tests that use it link ombrel_terminal_service.
#include <boost/asio.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tmux_server.hpp"
#include "terminal/service/server_protocol.hpp"

namespace mux_test {

struct Service {
  Server tmux;
  boost::asio::io_context io;
  std::unique_ptr<pelk_tmux::server::Facade> facade;
  std::thread thread;
  std::filesystem::path socket;

  // `command`, when given, is the first pane's program.
  explicit Service(const std::string& command = "") {
    std::vector<std::string> args = {"-d", "-s", "main", "-x", "80", "-y", "24"};
    if (!command.empty()) args.push_back(command);
    tmux.must(pelk_tmux::control::Cmd("new-session").args(args));
    tmux.must(pelk_tmux::control::Cmd("set-option").args({"-g", "remain-on-exit", "off"}));
    socket = tmux.dir() / "state" / "terminals.sock";
    pelk_tmux::server::Config config;
    config.tmux = tmux.tmux;
    config.socket = socket;
    config.store_path = tmux.dir() / "state" / "terminals" / "state.json";
    std::error_code ec;
    std::string message;
    facade = pelk_tmux::server::Facade::start(io.get_executor(), config, ec, message);
    if (!facade) throw std::runtime_error(message);
    thread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Service() {
    io.stop();
    thread.join();
    facade.reset();
  }
};

}  // namespace mux_test
