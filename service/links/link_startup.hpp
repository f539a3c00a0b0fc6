#pragma once
// What the service's start-up calls of the headset links.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "service/links/link_relay.hpp"

namespace ombrel::links {

// `--link-info`: loads (creating when missing) the identity in `directory` and
// returns its configuration string for host and port, to be printed as one
// line. Throws LinkFailure or std::filesystem_error; the caller logs
// "fatal: " + what() and exits 1.
std::string linkInfoLine(const std::filesystem::path& directory, const std::string& host, uint16_t port);

// Creates the main instance's link relay on `linkPort` (all interfaces,
// Bonjour) with destinations 1 → tmux sync port and 2 → main port, and starts
// its listener. Throws the identity's errors (the caller logs "fatal: " +
// what() and exits 1). A listener failure later logs "fatal: secure relay
// failed: " + the error and exits the process with status 1.
// `syncHandOver`, when given, takes destination 1's channels in this process
// while terminal sync runs here.
std::shared_ptr<LinkRelay> startLinkRelay(uint16_t linkPort, uint16_t tmuxSyncPort, uint16_t mainPort,
                                          const std::filesystem::path& directory, LinkRelay::HandOver syncHandOver = {});

// The display-streaming instance's relay: 127.0.0.1 on the display link port,
// destination 2 → display port, no pairing, no Bonjour.
std::shared_ptr<LinkRelay> startDisplayRelay(uint16_t displayLinkPort, uint16_t displayPort, const std::filesystem::path& directory);

}  // namespace ombrel::links
