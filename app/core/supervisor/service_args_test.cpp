#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/supervisor/service_args.hpp"

namespace ombrel_desktop {
namespace {

using Args = std::vector<std::string>;
const std::string kId = "dev.brevant.ombrel.desktop";

TEST(ServiceArgs, MainInstanceKeepsAppArgumentsAndDecidesTerminalSync) {
  ::setenv("OMBREL_TMUX_STATE", "/state", 1);
  struct Case {
    Args app;
    Args expected;
    bool sync;
  };
  const Args sync = {"--tmux-sync", "--tmux-sync-scope", kId};
  std::vector<Case> cases = {
      {{}, sync, true},
      {{"--port", "7300"}, {"--port", "7300", "--tmux-sync", "--tmux-sync-scope", kId}, true},
      {{"--cmux-socket", "/x.sock", "--port", "7300"}, {"--port", "7300", "--tmux-sync", "--tmux-sync-scope", kId}, true},
      {{"--tmux-sync", "--tmux-sync-scope", "other", "--terminal-backend", "cmux", "--cmux-session", "s"}, sync, true},
      {{"--no-terminals", "--port", "1"}, {"--port", "1", "--no-terminals"}, false},
      {{"--no-pelk-bridge"}, {"--no-terminals"}, false},
      {{"--link-only"}, {"--link-only", "--no-terminals"}, false},
      {{"--transcribe", "a.wav"}, {"--transcribe", "a.wav", "--no-terminals"}, false},
      {{"--window-selftest", "3"}, {"--window-selftest", "3", "--no-terminals"}, false},
      {{"-h"}, {"-h", "--no-terminals"}, false},
      {{"--no-display-service", "--port", "1"}, {"--port", "1", "--tmux-sync", "--tmux-sync-scope", kId}, true},
  };
  for (const auto& c : cases) {
    auto out = tmux_sync::options(c.app, kId);
    EXPECT_EQ(out.args, c.expected) << ::testing::PrintToString(c.app);
    EXPECT_EQ(out.controlSocket.has_value(), c.sync) << ::testing::PrintToString(c.app);
  }
  auto on = tmux_sync::options({}, kId);
  // The same name the sync service binds for this scope.
  EXPECT_EQ(on.controlSocket->parent_path(), "/state");
  EXPECT_EQ(on.controlSocket->filename().string().rfind("tmux-sync-", 0), 0u);
  ::unsetenv("OMBREL_TMUX_STATE");
}

TEST(ServiceArgs, DisplayInstanceArguments) {
  struct Case {
    Args app;
    std::optional<Args> expected;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {{}, Args{"--display-service", "--display-port", "7277"}, 7277},
      {{"--display-port", "+7300"}, Args{"--display-service", "--display-port", "7300"}, 7300},
      {{"--display-port", "70000"}, Args{"--display-service", "--display-port", "7277"}, 7277},
      {{"--display-port"}, Args{"--display-service", "--display-port", "7277"}, 7277},
      {{"--display-port", "7301", "--display-port", "7302"}, Args{"--display-service", "--display-port", "7301"}, 7301},
      {{"--link-directory", "/l", "--port", "9", "--display-link-port", "7400", "--link-directory", "/m"},
       Args{"--display-service", "--display-port", "7277", "--display-link-port", "7400", "--link-directory", "/l"},
       7277},
      {{"--no-display-service"}, std::nullopt, 0},
      {{"--link-info"}, std::nullopt, 0},
      {{"--display-selftest", "1"}, std::nullopt, 0},
      {{"--help"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto out = display::serve_args(c.app);
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << ::testing::PrintToString(c.app);
    if (!out) continue;
    EXPECT_EQ(out->args, *c.expected) << ::testing::PrintToString(c.app);
    EXPECT_EQ(out->port, c.port);
  }
}

}  // namespace
}  // namespace ombrel_desktop
