#pragma once
// Input calls from inside this process with typed values. Each one is the
// request of the same name on the socket (terminal.input.write,
// terminal.input.keys with {"machine", "session": "current", "terminal",
// "text" or "keys"}) carried out by the same code: the same checks, errors,
// idempotency records and order among the connection's requests, only with
// no JSON request or response in between.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terminal/service/server_protocol.hpp"

namespace pelk_tmux::server {

// Gets the outcome on the service's executor: the result the response would
// carry, or its error.
using CallAnswer = std::function<void(const ops::Value&)>;

LocalConnection::Call write_call(std::string terminal, std::string text, std::optional<std::string> key,
                                 CallAnswer answer);
LocalConnection::Call keys_call(std::string terminal, std::vector<std::string> keys, std::optional<std::string> key,
                                CallAnswer answer);

// The params_digest of those requests' parameters, from the values.
std::string write_digest(const std::string& terminal, const std::string& text);
std::string keys_digest(const std::string& terminal, const std::vector<std::string>& keys);

}  // namespace pelk_tmux::server
