#pragma once
// The pages' commands for content packs and the content catalog, the pack
// manager's start with the app's service connection and log, and install
// links handed to the app.
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::macos {

// Starts the packs manager with the service connection (when there is one)
// and the app log; stored in `helpers.packs`.
void start_packs(Helpers& helpers);

// Offers every install link among `urls` to the packs manager; true when at
// least one URL had the app's scheme (the caller then shows "customize").
bool open_install_links(const Helpers& helpers, const std::vector<std::string>& urls);

}  // namespace ombrel_desktop::macos

namespace ombrel_desktop::picker {

// The native file panel: mode 0 packs (files and folders, several), 1 one
// pack folder, 2 an extension package. The chosen paths (empty when the user
// cancelled) or an error text. Blocks until the panel closes.
using Chooser = std::function<std::variant<std::vector<std::filesystem::path>, std::string>(int mode)>;

// The shell installs its panel here; without one, choosing fails with a sentence.
void install_chooser(Chooser chooser);
std::variant<std::vector<std::filesystem::path>, std::string> choose(int mode);

}  // namespace ombrel_desktop::picker

namespace ombrel_desktop::ipc::bodies {

Answer packs(const Args&, const macos::Helpers&);
Answer pack_add(const Args&, const macos::Helpers&);
Answer pack_pick(const Args&, const macos::Helpers&);
Answer pack_retry(const Args&, const macos::Helpers&);
Answer pack_resend(const Args&, const macos::Helpers&);
Answer pack_unlink(const Args&, const macos::Helpers&);
Answer pack_dismiss(const Args&, const macos::Helpers&);
Answer pack_accept_offer(const Args&, const macos::Helpers&);
Answer pack_dismiss_offer(const Args&, const macos::Helpers&);
Answer catalog_list(const Args&, const macos::Helpers&);
Answer catalog_offer(const Args&, const macos::Helpers&);
Answer catalog_thumbnail(const Args&, const macos::Helpers&);
Answer catalog_local_available(const Args&, const macos::Helpers&);
Answer extension_send_layouts(const Args&, const macos::Helpers&);

}  // namespace ombrel_desktop::ipc::bodies
