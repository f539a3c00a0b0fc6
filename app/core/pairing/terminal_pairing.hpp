#pragma once
// Terminal pairing approval: approving, rejecting and forgetting headsets of
// the terminal sync service through its control socket, and the watch that
// follows the number of waiting headsets.
#include <cstdint>
#include <functional>
#include <string>

#include "app/core/pairing/sync_control_client.hpp"

namespace ombrel_desktop::macos {

// The command's reply text on success, or its error text.
struct CommandText {
  std::string text;
  bool ok = false;
};

// Each fails with "The terminal listener is disabled." without a client.
CommandText approve_pairing(const tmux_sync::Client* client, const std::string& code);
CommandText reject_pairing(const tmux_sync::Client* client);
CommandText unpair_headset(const tmux_sync::Client* client, const std::string& id);

// One round of the pairing watch: asks for the number of waiting headsets
// (0 when the request fails), calls `set_waiting` when it differs from
// `last` and `open_status` when it grew; gives the new count.
uint64_t watch_step(const tmux_sync::Client& client, uint64_t last, const std::function<void(uint64_t)>& set_waiting,
                    const std::function<void()>& open_status);

// Starts the pairing watch: every 2 s one round of `watch_step`, telling the
// tray the count and showing the Status tool page when it grew. Runs until the
// process ends.
void watch_pairing(tmux_sync::Client client);

}  // namespace ombrel_desktop::macos
