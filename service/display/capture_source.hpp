#pragma once
// The display capture as the picture of a display stream.
#include <string>

#include "service/display/display_session.hpp"

namespace ombrel::display {

// Makes a display capture for each stream: of the X display `display`, or
// when it is empty, of this session's desktop: $DISPLAY's in an X11 session,
// the portal's screen cast in a Wayland session.
MakeStreamSource displayCaptureSource(std::string display = "");

}  // namespace ombrel::display
