#pragma once
// Command bodies of the casting viewer, Ghost Cast recording and the terminal
// previews.
#include "app/core/ipc/ipc.hpp"

namespace ombrel_desktop::ipc::bodies {

Answer cast_send(const Args&, const macos::Helpers&);
Answer cast_peer(const Args&, const macos::Helpers&);
Answer cast_video(const Args&, const macos::Helpers&);
Answer ghost_cast_outline(const Args&, const macos::Helpers&);
Answer ghost_cast_open(const Args&, const macos::Helpers&);
Answer ghost_cast_close(const Args&, const macos::Helpers&);
Answer viewer_open(const Args&, const macos::Helpers&);
Answer viewer_dock(const Args&, const macos::Helpers&);
Answer ghost_recording_chunk(const Args&, const macos::Helpers&);
Answer ghost_recording_finish(const Args&, const macos::Helpers&);

Answer terminal_previews(const Args&, const macos::Helpers&);
Answer open_terminals_on_mac(const Args&, const macos::Helpers&);

}  // namespace ombrel_desktop::ipc::bodies

namespace ombrel_desktop::macos {

// The service connection as casting uses it; none in modes without one.
std::shared_ptr<CastConnection> cast_connection(const Helpers& helpers);

// Hands the service's cast events to the pages and its link video to the
// viewer's channel; called once at start-up.
void route_casting(const Helpers& helpers);

// The generation number of a recording piece's header: decimal, a leading
// "+" allowed, visible characters only, at most 32 bits.
std::optional<uint32_t> generation_header(const std::string& text);

}  // namespace ombrel_desktop::macos
