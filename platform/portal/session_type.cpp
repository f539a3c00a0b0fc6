#include "platform/portal/session_type.hpp"

#include <cstdlib>

namespace ombrel::platform {

SessionType sessionType(const EnvironmentReader& environment) {
  auto set = [&](const char* name) {
    auto value = environment(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  const auto declared = set("XDG_SESSION_TYPE");
  const bool display = set("DISPLAY").has_value();
  if (declared == "x11" && display) return SessionType::x11;
  if (set("WAYLAND_DISPLAY") || declared == "wayland") return SessionType::wayland;
  if (display) return SessionType::x11;
  return SessionType::none;
}

SessionType sessionType() {
  return sessionType([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

const char* sessionTypeName(SessionType type) {
  switch (type) {
    case SessionType::x11:
      return "x11";
    case SessionType::wayland:
      return "wayland";
    case SessionType::none:
      break;
  }
  return "none";
}

}  // namespace ombrel::platform
