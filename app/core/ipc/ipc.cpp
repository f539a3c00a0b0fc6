#include "app/core/ipc/ipc.hpp"

#include <boost/asio/post.hpp>

#include <cmath>

namespace ombrel_desktop::ipc {

namespace {

const char* typeName(Kind kind) {
  switch (kind) {
    case Kind::string: return "a string";
    case Kind::boolean: return "a boolean";
    case Kind::u64: return "an unsigned integer";
    case Kind::u32: return "an unsigned 32-bit integer";
    case Kind::json: return "a JSON value";
    case Kind::stringArray: return "an array of strings";
    case Kind::optString: return "a string or null";
    case Kind::optBool: return "a boolean or null";
    case Kind::optU64: return "an unsigned integer or null";
    default: return "a value";
  }
}

bool isUnsigned(const Json& v, uint64_t limit) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= limit;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= limit;
  if (v.is_number_float()) {
    // 2^64 (what UINT64_MAX becomes as a double) is no unsigned 64-bit
    // integer: the whole numbers below it are, and convert.
    double d = v.get<double>();
    return d >= 0 && std::floor(d) == d && d < 18446744073709551616.0 && static_cast<uint64_t>(d) <= limit;
  }
  return false;
}

// The value converted to the parameter's type, or none for a wrong type.
std::optional<Json> convert(const Json* v, Kind kind) {
  bool absent = v == nullptr || v->is_null();
  switch (kind) {
    case Kind::string:
      if (v && v->is_string()) return *v;
      return std::nullopt;
    case Kind::boolean:
      if (v && v->is_boolean()) return *v;
      return std::nullopt;
    case Kind::u64:
      if (v && isUnsigned(*v, UINT64_MAX)) return Json(v->is_number_float() ? static_cast<uint64_t>(v->get<double>()) : v->get<uint64_t>());
      return std::nullopt;
    case Kind::u32:
      if (v && isUnsigned(*v, UINT32_MAX)) return Json(v->is_number_float() ? static_cast<uint64_t>(v->get<double>()) : v->get<uint64_t>());
      return std::nullopt;
    case Kind::json:
      if (v) return *v;
      return std::nullopt;
    case Kind::stringArray:
      if (!v || !v->is_array()) return std::nullopt;
      for (const auto& item : *v)
        if (!item.is_string()) return std::nullopt;
      return *v;
    case Kind::optString:
      if (absent) return Json(nullptr);
      return convert(v, Kind::string);
    case Kind::optBool:
      if (absent) return Json(nullptr);
      return convert(v, Kind::boolean);
    case Kind::optU64:
      if (absent) return Json(nullptr);
      return convert(v, Kind::u64);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::variant<Args, std::string> takeArguments(const Command& command, const Call& call) {
  Args args;
  args.window = call.window;
  if (!call.arguments.is_object())
    return "invalid args for command " + command.name + ": the arguments must be a JSON object";
  for (const auto& param : command.params) {
    switch (param.kind) {
      case Kind::window:
        if (call.window.empty()) return "invalid args for command " + command.name + ": no calling window";
        continue;
      case Kind::app:
        continue;
      case Kind::channel: {
        // The page's bridge sends a channel as {"__channel": id}.
        auto it = call.arguments.find(param.key);
        if (it == call.arguments.end())
          return "invalid args `" + param.key + "` for command `" + command.name + "`: command " + command.name +
                 " missing required key " + param.key;
        auto id = it->is_object() ? it->find("__channel") : it->end();
        if (!it->is_object() || id == it->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
          return "invalid args `" + param.key + "` for command `" + command.name + "`: expected a channel, found " +
                 it->type_name();
        args.channel = id->get<std::string>();
        continue;
      }
      case Kind::rawBody:
        args.raw = call.raw;
        args.headers = call.headers;
        continue;
      default:
        break;
    }
    auto it = call.arguments.find(param.key);
    const Json* value = it == call.arguments.end() ? nullptr : &*it;
    auto converted = convert(value, param.kind);
    if (!converted) {
      if (value == nullptr)
        return "invalid args `" + param.key + "` for command `" + command.name + "`: command " + command.name +
               " missing required key " + param.key;
      return "invalid args `" + param.key + "` for command `" + command.name + "`: expected " +
             typeName(param.kind) + ", found " + value->type_name();
    }
    args.values[param.key] = std::move(*converted);
  }
  return args;
}

Dispatcher::Dispatcher(macos::Helpers helpers, std::vector<Command> commands)
    : helpers_(std::move(helpers)), commands_(std::move(commands)) {
  for (std::size_t i = 0; i < commands_.size(); ++i) byName_[commands_[i].name] = i;
}

Dispatcher::~Dispatcher() { workers_.join(); }

void Dispatcher::dispatch(Call call, Reply reply) {
  auto found = byName_.find(call.command);
  if (found == byName_.end()) {
    reply(Answer::failure("command " + call.command + " not found"));
    return;
  }
  const Command& command = commands_[found->second];
  auto taken = takeArguments(command, call);
  if (auto* error = std::get_if<std::string>(&taken)) {
    reply(Answer::failure(*error));
    return;
  }
  Args args = std::move(std::get<Args>(taken));
  if (command.run == Run::call) {
    reply(command.body(args, helpers_));
    return;
  }
  // Tasks answer later; their blocking work runs on the worker pool.
  boost::asio::post(workers_, [body = command.body, args = std::move(args), helpers = helpers_, reply = std::move(reply)] {
    reply(body(args, helpers));
  });
}

}  // namespace ombrel_desktop::ipc
