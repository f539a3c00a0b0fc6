#include "service/links/link_startup.hpp"

namespace ombrel::links {

std::string linkInfoLine(const std::filesystem::path& directory, const std::string& host, uint16_t port) {
  return LinkIdentity::load(directory).configuration(host, port);
}

std::shared_ptr<LinkRelay> startLinkRelay(uint16_t linkPort, uint16_t tmuxSyncPort, uint16_t mainPort,
                                          const std::filesystem::path& directory, LinkRelay::HandOver syncHandOver) {
  LinkRelay::Options options;
  options.port = linkPort;
  options.destinations = {{1, tmuxSyncPort}, {2, mainPort}};
  options.directory = directory;
  if (syncHandOver) options.handOver[1] = std::move(syncHandOver);
  auto relay = LinkRelay::create(options);
  relay->start();
  return relay;
}

std::shared_ptr<LinkRelay> startDisplayRelay(uint16_t displayLinkPort, uint16_t displayPort, const std::filesystem::path& directory) {
  auto relay = LinkRelay::create(displayLinkPort, {{2, displayPort}}, directory, true);
  relay->start();
  return relay;
}

}  // namespace ombrel::links
