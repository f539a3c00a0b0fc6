#pragma once
// The shared app state, built once at start-up and reached by every command
// and event handler.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/supervisor/app_log.hpp"
#include "app/core/pairing/link_pairing.hpp"
#include "app/core/supervisor/service.hpp"
#include "app/core/connection/service_connection.hpp"
#include "app/core/casting/viewer_cast.hpp"
#include "app/packs/manager.hpp"

namespace ombrel_desktop::macos {

struct Helpers {
  // Main instance first, then the display-streaming instance when there is one.
  std::vector<std::shared_ptr<service::Service>> services;
  std::filesystem::path link_directory;
  // Present exactly when terminal sync is on.
  std::optional<std::filesystem::path> control_socket;
  std::shared_ptr<service::Log> log;
  // The link pairing window; absent in modes without the main service.
  std::shared_ptr<link_pairing::Pairing> link_pairing;
  // The connection to the main instance's main port; absent when the service
  // runs a mode without one.
  std::shared_ptr<settings::Client> service_client;
  // The casting viewer and Ghost Cast state.
  std::shared_ptr<ViewerCast> viewer = std::make_shared<ViewerCast>();
  // The packs manager; absent only where a caller builds helpers without one.
  std::shared_ptr<packs::Manager> packs;
};

// Set by the tray's quit action: the display-streaming instance is stopped
// only when the user quit from the menu.
extern std::atomic<bool> QUIT_FROM_MENU;

// Without a name, restarts every service that is not detached; with one,
// every service of that name.
void restart_service(const std::optional<std::string>& name, const Helpers& helpers);

}  // namespace ombrel_desktop::macos
