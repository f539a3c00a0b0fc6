#pragma once
// Commands for the fuzz targets of the app's command boundary: one parameter
// of every kind, with the app's own argument names, run in the call, as a
// task and on a worker. They only give back what they were given (text taken
// from the request as it is only by its size, as no command answers with it).
#include <vector>

#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::ipc::fuzzing {

inline Answer echo(const Args& args, const macos::Helpers&) {
  Json out = args.values;
  out["window"] = args.window.size();
  out["channel"] = args.channel.size();
  out["raw"] = args.raw.size();
  out["headers"] = args.headers.size();
  return Answer::success(std::move(out));
}

inline std::vector<Command> echoCommands() {
  std::vector<Param> every{{"provider", Kind::string}, {"allow", Kind::boolean},      {"since", Kind::u64},
                           {"generation", Kind::u32},  {"values", Kind::json},        {"paths", Kind::stringArray},
                           {"name", Kind::optString},  {"local", Kind::optBool},      {"id", Kind::optU64},
                           {"window", Kind::window},   {"app", Kind::app}};
  return {{"echo", every, Run::call, echo},
          {"echo_task", {{"payload", Kind::json}, {"window", Kind::window}}, Run::task, echo},
          {"echo_channel", {{"channel", Kind::channel}}, Run::call, echo},
          {"echo_raw", {{"body", Kind::rawBody}}, Run::worker, echo},
          {"fail", {}, Run::call, [](const Args&, const macos::Helpers&) { return Answer::failure("refused"); }}};
}

// Helpers with nothing in them (not even the casting viewer).
inline macos::Helpers noHelpers() { return macos::Helpers{.viewer = nullptr}; }

}  // namespace ombrel_desktop::ipc::fuzzing
