#include "platform/portal/session_type.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ombrel::platform {
namespace {

TEST(SessionType, FollowsTheSessionsVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    SessionType expected;
  };
  const Case cases[] = {
      {{}, SessionType::none},
      {{{"DISPLAY", ":0"}}, SessionType::x11},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionType::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, SessionType::wayland},
      {{{"XDG_SESSION_TYPE", "wayland"}}, SessionType::wayland},
      // XWayland's DISPLAY beside the compositor does not see the desktop.
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionType::wayland},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionType::wayland},
      {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionType::wayland},
      // A compositor nested in an X session: the desktop is X's.
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "x11"}}, SessionType::x11},
      // Empty values count as unset; a console session has neither.
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, SessionType::none},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, SessionType::x11},
      {{{"XDG_SESSION_TYPE", "tty"}}, SessionType::none},
      {{{"XDG_SESSION_TYPE", "x11"}}, SessionType::none},
  };
  for (const auto& c : cases) {
    auto reader = [&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    std::string described;
    for (const auto& [k, v] : c.environment) described += k + "=" + v + " ";
    EXPECT_EQ(sessionTypeName(sessionType(reader)), std::string(sessionTypeName(c.expected))) << described;
  }
}

}  // namespace
}  // namespace ombrel::platform
