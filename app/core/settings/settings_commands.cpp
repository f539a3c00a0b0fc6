#include "app/core/settings/settings_commands.hpp"

namespace ombrel_desktop::macos {

void refresh_speech(const Helpers& helpers) {
  if (helpers.service_client) helpers.service_client->speech_action({{"action", "refresh"}});
}

}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::ipc::bodies {

namespace {

const char* kNoSettings = "Quest settings aren't available in this mode.";
const char* kNoSpeech = "Speech management isn't available in this mode.";

Answer sent(const settings::SendError& error) { return error ? Answer::failure(*error) : Answer::success(); }

settings::Json plain(const Json& value) { return settings::Json::parse(value.dump()); }

}  // namespace

Answer settings(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::success(nullptr);
  return Answer::success(helpers.service_client->view(args.u64("since")));
}

Answer settings_set(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::failure(kNoSettings);
  return sent(helpers.service_client->set(plain(args.values.at("values"))));
}

Answer settings_action(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::failure(kNoSettings);
  return sent(helpers.service_client->action(args.str("action")));
}

Answer speech_status(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::success(nullptr);
  return Answer::success(helpers.service_client->speech_view(args.u64("since")));
}

Answer speech_action(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::failure(kNoSpeech);
  return sent(helpers.service_client->speech_action(plain(args.values.at("payload"))));
}

Answer pack_remove(const Args& args, const macos::Helpers& helpers) {
  if (!helpers.service_client) return Answer::failure(kNoSettings);
  return sent(helpers.service_client->remove_pack(args.str("pack")));
}

}  // namespace ombrel_desktop::ipc::bodies
