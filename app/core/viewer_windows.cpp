#include "app/core/viewer_windows.hpp"

namespace ombrel_desktop::macos {

void emit_page_event(const std::string&, const std::string&, const nlohmann::json&) {}

void destroy_viewer_window() {}

}  // namespace ombrel_desktop::macos
