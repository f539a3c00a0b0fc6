// A page's command message ({"command": ..., "args": {...}}) as the app's
// shell reads it, handed to the dispatcher of commands that only give back
// what they were given (echo_commands.hpp, one argument of every kind): the
// arguments are taken and typed, or refused with a reason, and the answer is
// written out as the shell writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>

#include "app/core/fuzz/echo_commands.hpp"
#include "app/core/ipc/ipc.hpp"
#include "common/json_reading.hpp"

using namespace ombrel_desktop::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dispatcher dispatcher{fuzzing::noHelpers(), fuzzing::echoCommands()};
  auto read = ombrel::readOrderedJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read || !read->is_object()) return 0;
  Json message = std::move(*read);
  Call call;
  auto command = message.find("command");
  call.command = command != message.end() && command->is_string() ? command->get<std::string>() : "echo";
  auto args = message.find("args");
  call.arguments = args != message.end() ? *args : Json::object();
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  dispatcher.dispatch(std::move(call), [&answered](Answer a) { answered.set_value(std::move(a)); });
  Answer result = answer.get();
  if (!result.ok && (!result.value.is_string() || result.value.get_ref<const std::string&>().empty())) std::abort();
  Json envelope = result.ok ? Json{{"ok", true}, {"value", result.value}} : Json{{"ok", false}, {"error", result.value}};
  (void)envelope.dump();
  return 0;
}
