#pragma once
// Resource ids made from tmux objects: prefix, id scope, tmux number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk_tmux::ids {

enum class Kind { workspace, screen, pane, tab, terminal };

std::string_view prefix(Kind kind);

std::string workspace(std::string_view scope, std::uint32_t number);
std::string screen(std::string_view scope, std::uint32_t number);
std::string pane(std::string_view scope, std::uint32_t number);
std::string tab(std::string_view scope, std::uint32_t number);
std::string terminal(std::string_view scope, std::uint32_t number);
std::string make(Kind kind, std::string_view scope, std::uint32_t number);

// The tmux number in an id of `kind` and `scope`; nothing for any other id
// (ids from before a tmux server restart have another scope).
std::optional<std::uint32_t> number(Kind kind, std::string_view scope, std::string_view id);

}  // namespace pelk_tmux::ids
