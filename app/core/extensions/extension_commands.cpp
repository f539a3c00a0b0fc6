#include "app/core/extensions/extension_commands.hpp"

#include "app/core/packs/pack_commands.hpp"
#include "app/core/settings/settings_commands.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/inventory.hpp"
#include "app/extensions/package_install.hpp"
#include "app/extensions/runner.hpp"

namespace ombrel_desktop::ipc {

namespace {

namespace ext = extensions;

// Runs `work` on the extensions folder, or fails with the folder's error.
template <class Work>
Answer inFolder(Work work) {
  auto folder = ext::extensions_directory();
  if (!folder) return Answer::failure(folder.error());
  return work(*folder);
}

Answer done(const ext::Result<void>& result) {
  return result ? Answer::success() : Answer::failure(result.error());
}

}  // namespace

Answer extensionList(const Args&, const macos::Helpers&) {
  return inFolder([](const std::filesystem::path& folder) {
    auto inventory = ext::list(folder);
    return inventory ? Answer::success(ext::to_json(*inventory)) : Answer::failure(inventory.error());
  });
}

// The command reaches the service on the main port of the app's connection.
Answer extensionRun(const Args& args, const macos::Helpers& helpers) {
  std::optional<uint16_t> port;
  if (helpers.service_client) port = helpers.service_client->port();
  return inFolder([&](const std::filesystem::path& folder) {
    auto result = ext::run(folder, args.str("extension"), args.str("command"), port);
    return result ? Answer::success(ext::runner::to_json(*result)) : Answer::failure(result.error());
  });
}

Answer extensionOpenFolder(const Args&, const macos::Helpers&) {
  return inFolder([](const std::filesystem::path& folder) { return done(ext::open_folder(folder)); });
}

Answer extensionCreateExample(const Args&, const macos::Helpers&) {
  return inFolder([](const std::filesystem::path& folder) { return done(ext::create_example(folder)); });
}

// Installing or enabling can change the recognizers extensions contribute,
// so the service is asked to publish its speech status again.
Answer extensionInstall(const Args& args, const macos::Helpers& helpers) {
  return inFolder([&](const std::filesystem::path& folder) {
    auto answer = done(ext::package::install(folder, args.str("path"), args.str("sha256")));
    if (answer.ok) macos::refresh_speech(helpers);
    return answer;
  });
}

Answer extensionSetEnabled(const Args& args, const macos::Helpers& helpers) {
  return inFolder([&](const std::filesystem::path& folder) {
    auto answer = done(ext::package::set_enabled(folder, args.str("id"), args.flag("enabled")));
    if (answer.ok) macos::refresh_speech(helpers);
    return answer;
  });
}

Answer extensionPick(const Args&, const macos::Helpers&) {
  auto chosen = picker::choose(2);
  if (auto* error = std::get_if<std::string>(&chosen)) return Answer::failure(*error);
  const auto& paths = std::get<std::vector<std::filesystem::path>>(chosen);
  if (paths.empty()) return Answer::success(nullptr);
  auto info = ext::package::read_package(paths.front());
  if (!info) return Answer::failure(info.error());
  Json offer;
  offer["path"] = paths.front().string();
  offer["package"] = ext::package::to_json(*info);
  return Answer::success(std::move(offer));
}

}  // namespace ombrel_desktop::ipc
