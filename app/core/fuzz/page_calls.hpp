#pragma once
// A page's call of one of the app's own commands (ipc::appCommands), made
// through the app's dispatcher as the shell makes it, and its answer: a
// result, or a failure with a sentence for the person.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::fuzzing {

inline ipc::Answer call(ipc::Dispatcher& dispatcher, ipc::Call call) {
  auto answered = std::make_shared<std::promise<ipc::Answer>>();
  auto answer = answered->get_future();
  dispatcher.dispatch(std::move(call), [answered](ipc::Answer a) { answered->set_value(std::move(a)); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();  // a command hung
  ipc::Answer result = answer.get();
  if (!result.ok && (!result.value.is_string() || result.value.get_ref<const std::string&>().empty())) std::abort();
  // Written as the shell writes it for the page.
  if (!result.bytes) (void)result.value.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
  return result;
}

inline ipc::Answer call(ipc::Dispatcher& dispatcher, const std::string& command, ipc::Json arguments,
                        const std::string& window = "main") {
  ipc::Call made;
  made.command = command;
  made.arguments = std::move(arguments);
  made.window = window;
  return call(dispatcher, std::move(made));
}

}  // namespace ombrel_desktop::fuzzing
