#pragma once
// Whether this session's PipeWire server answers. Screen casts travel
// through it, and a desktop portal started without it offers no ScreenCast
// portal at all (xdg-desktop-portal 1.16 leaves the interface out), so an
// absent portal is often an absent PipeWire.
#include <optional>
#include <string>

namespace ombrel::portal {

// Why no PipeWire server answers here, naming the socket it was looked for
// on, or nothing when one does.
std::optional<std::string> pipeWireUnreachable();
// The PipeWire server's socket as PipeWire's own clients find it:
// PIPEWIRE_REMOTE (a path, or a name in the folder below), else
// "pipewire-0" in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR; empty when no
// folder is set.
std::string pipeWireSocket();

}  // namespace ombrel::portal
