#pragma once
// The hub's connections to a terminal service of this process: JSON values
// straight to its core with no socket and no text, and the keystroke's input
// calls with typed values.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "terminal/hub/raw_stream.hpp"

namespace ombrel_tmux_sync::host {

// The raw::LocalConnector of the built-in stack: a link to the service
// serving `socket` in this process, else nothing.
std::unique_ptr<pelk_bridge::raw::LocalLink> link_in_process(
    const std::filesystem::path& socket, std::function<void(std::optional<nlohmann::json>)> deliver);

}  // namespace ombrel_tmux_sync::host
