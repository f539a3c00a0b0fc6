#pragma once
// What a screen cast through the portal of a wlroots desktop (sway and the
// like, whose portal is xdg-desktop-portal-wlr) does not give, asked of the
// compositor itself:
// - the screen's picture at the start of a cast: such a portal sends a
//   picture only once something on the screen changed, so a still desktop
//   would stream nothing;
// - why the portal refused a cast: Debian 12's xdg-desktop-portal-wlr (0.7)
//   casts only into GPU (DMA-BUF) buffers, which a compositor that draws
//   without a GPU does not offer.
// Neither applies elsewhere: other compositors offer no screencopy.
#include <optional>
#include <string>

#include "platform/wayland/screen_copy.hpp"

namespace ombrel::display {

// The picture of the output that a monitor cast of `width` x `height`
// device pixels shows, with the pointer when `cursor`; none where the
// compositor offers no screencopy, or where not exactly one output has that
// size (a picture of another screen than the chosen one is never given).
std::optional<wayland::OutputPicture> stillScreenPicture(int width, int height, bool cursor);

// Why the desktop's portal refused to start a cast, where this desktop shows
// it: a wlroots compositor without GPU buffers for screen copies, whose
// portal is xdg-desktop-portal-wlr. None when that is not the case.
std::optional<std::string> castRefusalReason();

}  // namespace ombrel::display
