#include "link_startup.hpp"

#include <boost/asio.hpp>

#include <cstdio>
#include <memory>

#include "common/log.hpp"
#include "platform/process_exit.hpp"
#include "platform/runtime.hpp"
#include "service/links/bluetooth_startup.hpp"
#include "service/links/internet_link.hpp"
#include "service/links/link_startup.hpp"
#include "service/links/quest_usb.hpp"
#include "terminal/sync/ombrel_tmux_sync.h"

namespace ombrel::service {

namespace {
// The headset links live as long as the process.
std::shared_ptr<links::LinkRelay>* linkRelay = nullptr;
links::InternetLink* internetLink = nullptr;
std::shared_ptr<links::QuestUSB>* questUSB = nullptr;
}  // namespace

int printLinkInfo(const Options& options) {
  try {
    std::string line = links::linkInfoLine(options.linkDirectory, options.linkHost, options.linkPort) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    log(std::string("fatal: ") + error.what());
    return 1;
  }
}

void startLinks(const Options& options, bool runsAsApp) {
  // The link relay.
  try {
    // Destination 1's channels go straight to terminal sync in this process
    // while it runs here.
    linkRelay = new std::shared_ptr<links::LinkRelay>(links::startLinkRelay(
        options.linkPort, options.tmuxSyncPort, options.port, options.linkDirectory,
        [](int fd, const std::string& peer) { return ombrel_tmux_sync_hand_over(fd, peer.c_str()); }));
  } catch (const std::exception& error) {
    log(std::string("fatal: ") + error.what());
    platform::exitProcess(1);
  }

  // The internet link, only under the desktop app.
  if (options.parentPid && !options.linkOnly && !options.controlOnly) {
    try {
      internetLink = new links::InternetLink((*linkRelay)->identity(), options.linkPort, options.linkDirectory);
    } catch (const std::exception&) {
      // The internet link reports nothing; without it headsets still reach the relay directly.
    }
  }

  // USB forwarding for the main link port.
  if (runsAsApp && !options.linkOnly && options.linkPort == 7274)
    questUSB = new std::shared_ptr<links::QuestUSB>(links::QuestUSB::create(7274, 17274));

  // Bluetooth.
  if (options.bluetooth) {
    if (runsAsApp) {
      uint16_t port = options.linkPort;
      boost::asio::post(platform::mainLoop(), [port] { links::startBluetooth(port); });
    } else {
      log("Bluetooth requires the app package for privacy permission. Run build/bin/ombrel-desktop-service --bluetooth.");
    }
  }
}

}  // namespace ombrel::service
