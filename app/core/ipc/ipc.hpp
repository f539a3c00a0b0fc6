#pragma once
// The boundary between the pages and the app: named commands with typed
// arguments taken from a JSON object, run inside the call or as tasks, each
// answering with a JSON result or a sentence for the person.
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/ipc/events.hpp"
#include "app/core/helpers.hpp"

namespace ombrel_desktop::ipc {

// Ordered, so typed records keep their declared member order.
using Json = nlohmann::ordered_json;

// How a parameter is taken from a call.
enum class Kind {
  string, boolean, u64, u32, json, stringArray,  // from the argument object
  optString, optBool, optU64,                   // the same, null or missing meaning absent
  window, app, channel, rawBody                 // from the call's context
};

struct Param {
  std::string key;  // the argument key; for context parameters their name
  Kind kind;
};

enum class Run { call, task, worker };

// A call's arguments, taken and typed; context parameters are not in here.
struct Args {
  Json values = Json::object();  // key -> value as typed (absent optional: null)
  std::string window;            // the calling window's label
  std::string channel;           // the page-created channel's id: send with ipc::emitEvent(window, ipc::channelEvent(channel), ...)
  std::string raw;               // the raw body, for the one command that takes it
  std::map<std::string, std::string> headers;

  const std::string& str(const std::string& key) const { return values.at(key).get_ref<const std::string&>(); }
  bool flag(const std::string& key) const { return values.at(key).get<bool>(); }
  uint64_t u64(const std::string& key) const { return values.at(key).get<uint64_t>(); }
  std::optional<std::string> optStr(const std::string& key) const {
    const auto& v = values.at(key);
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  }
};

// A success result, or a failure sentence.
struct Answer {
  bool ok = true;
  Json value;  // the result, or the failure text as a JSON string
  std::optional<std::string> bytes;  // a binary result, answered as it is instead of `value`
  static Answer success(Json value = nullptr) { return {true, std::move(value), std::nullopt}; }
  static Answer failure(std::string text) { return {false, Json(std::move(text)), std::nullopt}; }
  static Answer binary(std::string bytes) { return {true, nullptr, std::move(bytes)}; }
};

using Body = std::function<Answer(const Args&, const macos::Helpers&)>;

struct Command {
  std::string name;
  std::vector<Param> params;
  Run run;
  Body body;
};

// The call as a page makes it.
struct Call {
  std::string command;
  Json arguments = Json::object();
  std::string window = "main";
  std::string raw;
  std::map<std::string, std::string> headers;
};

using Reply = std::function<void(Answer)>;

class Dispatcher {
 public:
  Dispatcher(macos::Helpers helpers, std::vector<Command> commands);
  ~Dispatcher();

  // Answers through `reply`: before returning for calls, argument errors and
  // unknown commands; later, from a worker thread, for tasks.
  void dispatch(Call call, Reply reply);

  const std::vector<Command>& commands() const { return commands_; }

 private:
  macos::Helpers helpers_;
  std::vector<Command> commands_;
  std::map<std::string, std::size_t> byName_;
  boost::asio::thread_pool workers_{4};
};

// Takes the declared parameters from the call; the error text names the
// command and the argument key.
std::variant<Args, std::string> takeArguments(const Command& command, const Call& call);

// The app's 61 commands with their bodies.
std::vector<Command> appCommands();

}  // namespace ombrel_desktop::ipc
