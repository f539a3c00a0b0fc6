// A window share session in a process of its own, for tests whose desktop
// belongs to another user (a Wayland desktop's portal serves its own user
// only): window messages for the session come as JSON lines on standard
// input, and every message the session sends goes out as a JSON line on
// standard output. Ends at the end of its input.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/support/window_share_fixtures.hpp"
#include "service/windows/window_share_session.hpp"

int main() {
  std::mutex out;
  auto session = ombrel::windows::WindowShareSession::create("relay", [&out](const nlohmann::json& message) {
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard guard(out);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  });
  for (std::string line; std::getline(std::cin, line);) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object()) session->handle(message);
  }
  ombrel::windows::testing::endSession(session);
  return 0;
}
