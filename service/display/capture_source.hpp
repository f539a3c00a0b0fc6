#pragma once
// The display capture as the picture of a display stream.
#include <string>

#include "service/display/display_session.hpp"

namespace ombrel::display {

// Makes a display capture of the X display `display` (empty: $DISPLAY) for each stream.
MakeStreamSource displayCaptureSource(std::string display = "");

}  // namespace ombrel::display
