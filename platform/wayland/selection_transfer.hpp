#pragma once
// Moving a selection's contents through the pipes Wayland hands over: a
// reader of a selection of ours is written to by a thread of its own (so a
// slow reader never holds up the connection's owner thread), and a selection
// of another program's is read from our end of a pipe while the connection's
// events are served.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/wayland/wayland_connection.hpp"

namespace ombrel::wayland {

// Writes `data` to `fd` (a reader's end of a pipe) on a thread of its own,
// then closes it; a reader that stops reading is given up on after 30 s.
void serveReader(int fd, std::shared_ptr<const std::string> data);

// Reads `fd` (our end of a pipe whose other end went to the selection's
// owner) to its end, at most `limit` bytes, serving `connection`'s events
// meanwhile; closes `fd`. None when there is more, the connection fails, or
// the owner does not finish within 2 s.
std::optional<std::string> readFromOwner(Connection& connection, int fd, std::size_t limit);

}  // namespace ombrel::wayland
