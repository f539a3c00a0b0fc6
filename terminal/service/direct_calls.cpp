#include "terminal/service/direct_calls.hpp"

#include "terminal/service/terminal_ops.hpp"

namespace pelk_tmux::server {

namespace {

asio::awaitable<ops::Value> write_text(std::shared_ptr<Core> core, std::string terminal, std::string text) {
  auto pane = co_await ops::terminal_pane(*core, std::move(terminal));
  if (pane.index() == 1) co_return std::get<1>(pane);
  co_return co_await ops::write_to_pane(*core, std::get<0>(pane), std::move(text));
}

asio::awaitable<ops::Value> press(std::shared_ptr<Core> core, std::string terminal, std::vector<std::string> keys) {
  auto pane = co_await ops::terminal_pane(*core, std::move(terminal));
  if (pane.index() == 1) co_return std::get<1>(pane);
  co_return co_await ops::press_keys(*core, std::get<0>(pane), std::move(keys));
}

// The arguments live in this frame until the call is answered.
asio::awaitable<void> run_write(std::shared_ptr<Core> core, std::string terminal, std::string text,
                                std::optional<std::string> key, CallAnswer answer) {
  auto value = co_await keyed_mutation(
      core, "terminal.input.write", std::move(key), [&] { return write_digest(terminal, text); },
      [&] { return write_text(core, terminal, text); });
  answer(value);
}

asio::awaitable<void> run_keys(std::shared_ptr<Core> core, std::string terminal, std::vector<std::string> keys,
                               std::optional<std::string> key, CallAnswer answer) {
  auto value = co_await keyed_mutation(
      core, "terminal.input.keys", std::move(key), [&] { return keys_digest(terminal, keys); },
      [&] { return press(core, terminal, keys); });
  answer(value);
}

}  // namespace

LocalConnection::Call write_call(std::string terminal, std::string text, std::optional<std::string> key,
                                 CallAnswer answer) {
  return [terminal = std::move(terminal), text = std::move(text), key = std::move(key),
          answer = std::move(answer)](std::shared_ptr<Core> core) {
    return run_write(std::move(core), terminal, text, key, answer);
  };
}

LocalConnection::Call keys_call(std::string terminal, std::vector<std::string> keys, std::optional<std::string> key,
                                CallAnswer answer) {
  return [terminal = std::move(terminal), keys = std::move(keys), key = std::move(key),
          answer = std::move(answer)](std::shared_ptr<Core> core) {
    return run_keys(std::move(core), terminal, keys, key, answer);
  };
}

// Taken once the mutation is done or to compare with a record: off the
// keystroke's way, so the parameters are built as the request has them.
std::string write_digest(const std::string& terminal, const std::string& text) {
  return params_digest({{"machine", "current"}, {"session", "current"}, {"terminal", terminal}, {"text", text}});
}

std::string keys_digest(const std::string& terminal, const std::vector<std::string>& keys) {
  return params_digest({{"keys", keys}, {"machine", "current"}, {"session", "current"}, {"terminal", terminal}});
}

}  // namespace pelk_tmux::server
