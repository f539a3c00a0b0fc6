#include "link_startup.hpp"

#include <cstdio>
#include <memory>

#include "common/log.hpp"
#include "platform/process_exit.hpp"
#include "service/links/link_startup.hpp"

namespace ombrel::service {

namespace {
// The link relay lives as long as the process.
std::shared_ptr<links::LinkRelay>* linkRelay = nullptr;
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

void startLinks(const Options& options, bool) {
  try {
    linkRelay = new std::shared_ptr<links::LinkRelay>(
        links::startLinkRelay(options.linkPort, options.tmuxSyncPort, options.port, options.linkDirectory));
  } catch (const std::exception& error) {
    log(std::string("fatal: ") + error.what());
    platform::exitProcess(1);
  }
}

}  // namespace ombrel::service
