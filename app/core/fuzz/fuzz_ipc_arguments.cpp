// A page's command message ({"command": ..., "args": {...}}) as the app's
// shell reads it: the arguments are taken and typed for the named command,
// or for every command of the app when the name is none of theirs. Taking
// them never runs a command; what is taken is written out as a reply would be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/core/ipc.hpp"

using namespace ombrel_desktop::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Command> commands = appCommands();
  Json message = Json::parse(data, data + size, nullptr, false);
  if (!message.is_object()) return 0;
  Call call;
  auto command = message.find("command");
  if (command != message.end() && command->is_string()) call.command = command->get<std::string>();
  auto args = message.find("args");
  call.arguments = args != message.end() ? *args : Json::object();
  for (const auto& each : commands) {
    if (each.name != call.command && !call.command.empty()) {
      bool known = false;
      for (const auto& other : commands) known |= other.name == call.command;
      if (known) continue;
    }
    auto taken = takeArguments(each, call);
    if (auto* typed = std::get_if<Args>(&taken)) {
      if (!typed->values.is_object()) std::abort();
      (void)typed->values.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (std::get<std::string>(taken).empty()) {
      std::abort();  // a refusal always says why
    }
  }
  return 0;
}
