#pragma once
// The windows the casting viewer lives in, as casting sees them: events to
// their pages, and the window "viewer" (the casting window or the Ghost Cast).
#include <nlohmann/json.hpp>

#include <string>

namespace ombrel_desktop::macos {

// Sends a page event to the pages of a window; errors are ignored.
void emit_page_event(const std::string& window, const std::string& name, const nlohmann::json& payload);

// Destroys the window "viewer" when it exists, without asking it to close.
void destroy_viewer_window();

}  // namespace ombrel_desktop::macos
