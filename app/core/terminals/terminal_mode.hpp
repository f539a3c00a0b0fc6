#pragma once
// `ombrel-desktop --terminal TERMINAL SUBCOMMAND ...`: a small command-line
// client of the terminal service socket for scripts. The socket comes from
// PELK_TERMINAL_SOCKET; the word "current" stands for PELK_TERMINAL_ID.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrel_tmux_sync::host {

// One request the command line asks for.
struct TerminalCall {
  std::string socket;
  std::string operation;
  nlohmann::json params;  // always holds "terminal"
  bool mutation = false;  // sent with a fresh idempotency key
};

// The call, or the text that explains why the words do not make one.
struct TerminalPlan {
  std::optional<TerminalCall> call;
  std::string error;
};

// Reads one environment variable: nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// `words` are the arguments after "--terminal". Nothing is sent here.
TerminalPlan plan_terminal_call(const std::vector<std::string>& words, const Environment& environment);

// Runs the mode: the result as one line of compact JSON on standard output
// and 0, or one line of error text on standard error and 1.
int terminal(const std::vector<std::string>& words);

}  // namespace ombrel_tmux_sync::host
