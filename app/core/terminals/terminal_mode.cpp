#include "app/core/terminals/terminal_mode.hpp"

#include <cstdio>
#include <cstdlib>

#include "terminal/hub/live_terminal.hpp"
#include "terminal/protocol/utf8.hpp"

namespace ombrel_tmux_sync::host {

namespace {

using Json = nlohmann::json;

constexpr const char* kUsage =
    "expected write --text TEXT, keys KEY..., screen read, screen wait --pattern REGEX, or process show";

TerminalPlan failed(std::string text) { return TerminalPlan{std::nullopt, std::move(text)}; }

// The word after the first `option` among words[from..] that has one.
std::optional<std::string> option(const std::vector<std::string>& words, std::size_t from, const std::string& name) {
  for (std::size_t i = from; i + 1 < words.size(); ++i)
    if (words[i] == name) return words[i + 1];
  return std::nullopt;
}

}  // namespace

TerminalPlan plan_terminal_call(const std::vector<std::string>& words, const Environment& environment) {
  if (words.empty()) return failed("Expected a terminal ID or current.");
  auto socket = environment("PELK_TERMINAL_SOCKET");
  if (!socket) return failed("no terminal socket in this environment");

  std::string terminal = words[0];
  if (terminal == "current") {
    auto current = environment("PELK_TERMINAL_ID");
    if (!current) return failed("PELK_TERMINAL_ID: environment variable not found");
    if (!pelk_bridge::valid_utf8(*current)) return failed("PELK_TERMINAL_ID: environment variable was not valid unicode");
    terminal = *current;
  }

  TerminalCall call{*socket, "", Json{{"terminal", terminal}}, false};
  const std::string subcommand = words.size() > 1 ? words[1] : "";
  if (subcommand == "write") {
    auto text = option(words, 2, "--text");
    if (!text) return failed("write needs --text");
    call.operation = "terminal.input.write";
    call.params["text"] = *text;
    call.mutation = true;
  } else if (subcommand == "keys") {
    call.operation = "terminal.input.keys";
    call.params["keys"] = Json::array();
    for (std::size_t i = 2; i < words.size(); ++i) call.params["keys"].push_back(words[i]);
    call.mutation = true;
  } else if (subcommand == "screen" && words.size() > 2 && words[2] == "wait") {
    auto pattern = option(words, 3, "--pattern");
    if (!pattern) return failed("wait needs --pattern");
    call.operation = "terminal.wait";
    call.params["pattern"] = *pattern;
    // Sent as given: the service parses and clamps it.
    call.params["timeout_ms"] = option(words, 3, "--timeout-ms").value_or("15000");
  } else if (subcommand == "screen") {
    call.operation = "terminal.screen.read";
  } else if (subcommand == "process") {
    call.operation = "terminal.process.get";
  } else {
    return failed(kUsage);
  }
  return TerminalPlan{std::move(call), ""};
}

int terminal(const std::vector<std::string>& words) {
  auto plan = plan_terminal_call(words, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  if (!plan.call) return fail(plan.error);
  const TerminalCall& call = *plan.call;

  auto live = pelk_bridge::live::LiveTerminal::connect("main", call.socket);
  if (!live) return fail(live.error().message());
  std::optional<std::string> key;
  if (call.mutation) key = pelk_bridge::live::unique_key();
  auto result = live.value()->request(call.operation, call.params, key);
  if (!result) return fail(result.error().message());
  const std::string out = result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", out.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace ombrel_tmux_sync::host
