#pragma once
// Operations on one terminal (a tmux pane): attach, input (text, bytes, keys,
// mouse), reading and inspection (screen, copy, process, history, viewport,
// close) and the waits for text and for the program's end.
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/multiplexer/keys.hpp"
#include "terminal/service/server_ops.hpp"

namespace pelk_tmux::ops {

// Bytes to the pane as hexadecimal key codes in send-keys of at most 1024
// bytes each; then every viewer of the pane returns to the live screen.
asio::awaitable<std::optional<OpError>> write_bytes(server::Core& core, std::uint32_t pane, std::string bytes);
// The input operations once their parameters are read, shared by requests on
// the socket and typed calls from inside the process: the pane of a terminal
// id, text written to a pane (terminal.input.write), key names pressed in a
// pane (terminal.input.keys, which checks them).
asio::awaitable<Outcome<std::uint32_t>> terminal_pane(server::Core& core, std::string terminal);
asio::awaitable<Value> write_to_pane(server::Core& core, std::uint32_t pane, std::string bytes);
// Key names sent by one send-keys command.
inline constexpr std::size_t kKeysPerCommand = 1000;
asio::awaitable<Value> press_keys(server::Core& core, std::uint32_t pane, std::vector<std::string> given);
asio::awaitable<Outcome<keys::MouseModes>> mouse_modes(server::Core& core, std::uint32_t pane);
// How long an Enter still waits after a text write that happened `elapsed` ago.
std::chrono::steady_clock::duration enter_wait(std::chrono::steady_clock::duration elapsed);

// The pane's text without styles: the screen, or the whole history.
asio::awaitable<Outcome<std::string>> plain_capture(server::Core& core, std::uint32_t pane, bool scrollback);
// One column of the process table for one process.
asio::awaitable<std::optional<std::string>> ps(asio::any_io_executor ex, std::string column, std::uint32_t pid);

std::chrono::milliseconds timeout(const nlohmann::json& params, std::uint64_t defaultMs);
std::uint64_t now_ms();

// What terminal.attach resolved: the pane, its terminal id and a new lease.
struct Attach {
  std::uint32_t pane = 0;
  std::string terminal_id;
  std::string lease;
};
asio::awaitable<Outcome<Attach>> attach(server::Core& core, const nlohmann::json& params);

// The terminal operations above by name; nothing for other names. A wait
// stops polling once `canceled` is set.
asio::awaitable<std::optional<Value>> terminal_operation(std::shared_ptr<server::Core> core, const std::string& name,
                                                         const nlohmann::json& params,
                                                         std::shared_ptr<bool> canceled = nullptr);

}  // namespace pelk_tmux::ops
