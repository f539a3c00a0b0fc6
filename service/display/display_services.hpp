#pragma once
// Display streaming and keyboard capture as the service core reaches them.
#include "service/display/display_service.hpp"
#include "service/display/keyboard_capture.hpp"
