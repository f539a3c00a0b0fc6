#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/private_file.hpp"
#include "terminal/multiplexer/launch_config.hpp"
#include "tests/support/tmux_server.hpp"

namespace fs = std::filesystem;

namespace {
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};
}  // namespace

TEST(BuiltInConfig, WrittenOnceByteForByte) {
  auto text = pelk_tmux::builtin_config();
  EXPECT_EQ(text.size(), 1131u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 30);
  EXPECT_TRUE(text.starts_with("# Ombrel's built-in terminals."));
  EXPECT_TRUE(text.ends_with("source-file -q ~/.config/ombrel/tmux.conf\n"));

  fs::path dir = mux_test::make_temp_dir("conf");
  fs::path folder = dir / "state" / "terminals";
  std::error_code ec;
  fs::path path = pelk_tmux::write_config(folder, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(path, folder / "tmux.conf");
  std::string written;
  ombrel::readFile(path, written);
  EXPECT_EQ(written, text);

  struct stat first {}, second {};
  ::stat(path.c_str(), &first);
  pelk_tmux::write_config(folder, ec);
  ASSERT_FALSE(ec);
  ::stat(path.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
  EXPECT_EQ(first.st_mtim.tv_sec, second.st_mtim.tv_sec);

  std::string changed(text);
  changed[100] = 'X';
  for (const std::string& other : {changed, std::string(text) + "set -g mouse on\n", std::string("\xff\xfe bad")}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << other;
    pelk_tmux::write_config(folder, ec);
    ASSERT_FALSE(ec);
    ombrel::readFile(path, written);
    EXPECT_EQ(written, text);
  }
  fs::remove_all(dir);
}

TEST(BuiltInConfig, LocaleAndRemovals) {
  Env env;
  env.set("LC_ALL", nullptr);
  env.set("LC_CTYPE", nullptr);
  env.set("LANG", "de_DE.utf8");
  EXPECT_TRUE(pelk_tmux::utf8_locale().empty());
  env.set("LANG", nullptr);
  env.set("LC_ALL", "C");
  EXPECT_EQ(pelk_tmux::utf8_locale(), (std::vector<std::pair<std::string, std::string>>{{"LANG", "en_US.UTF-8"}}));
  env.set("LC_ALL", nullptr);
  env.set("LC_CTYPE", "UTF-8");
  EXPECT_TRUE(pelk_tmux::utf8_locale().empty());

  env.set("CODEX_HOME", "/x");
  env.set("CLAUDE_CODE_ENTRYPOINT", "cli");
  env.set("CLAUDE_CODEX", "1");
  env.set("CODEX", "1");
  env.set("CLAUDE_CODE", "1");
  auto names = pelk_tmux::harness_env();
  std::vector<std::string> fixed = {"NO_COLOR", "FORCE_COLOR", "CI",         "PAGER",      "GIT_PAGER",
                                    "GH_PAGER", "GIT_EDITOR",  "AI_AGENT",   "CLAUDECODE", "CLAUDE_PID",
                                    "CLAUDE_EFFORT", "TMUX",   "TMUX_PANE"};
  ASSERT_GE(names.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 13), fixed);
  std::vector<std::string> extra(names.begin() + 13, names.end());
  EXPECT_NE(std::find(extra.begin(), extra.end(), "CODEX_HOME"), extra.end());
  EXPECT_NE(std::find(extra.begin(), extra.end(), "CLAUDE_CODE_ENTRYPOINT"), extra.end());
  for (const auto& n : extra) EXPECT_TRUE(n.starts_with("CODEX_") || n.starts_with("CLAUDE_CODE_")) << n;
}

#include "terminal/multiplexer/launch_settings.hpp"

TEST(LaunchSettings, ExecutableSocketAndStateDirectory) {
  Env env;
  env.set("OMBREL_TMUX_BINARY", "/opt/a/tmux");
  env.set("PELK_TMUX", "/opt/b/tmux");
  std::error_code ec;
  EXPECT_EQ(pelk_tmux::launch::tmux_executable(std::nullopt, ec), fs::path("/opt/a/tmux"));
  EXPECT_EQ(pelk_tmux::launch::tmux_executable(fs::path("/conf/tmux"), ec), fs::path("/conf/tmux"));
  env.set("OMBREL_TMUX_BINARY", nullptr);
  EXPECT_EQ(pelk_tmux::launch::tmux_executable(std::nullopt, ec), fs::path("/opt/b/tmux"));
  env.set("PELK_TMUX", nullptr);
  EXPECT_EQ(pelk_tmux::launch::tmux_executable(std::nullopt, ec), fs::path("tmux"));  // no ombrel-tmux beside the tests

  env.set("OMBREL_TMUX_SOCKET", "");
  EXPECT_FALSE(pelk_tmux::launch::socket_from_environment());
  env.set("OMBREL_TMUX_SOCKET", "/run/x.sock");
  auto sock = pelk_tmux::launch::tmux_socket(pelk_tmux::launch::socket_from_environment());
  ASSERT_TRUE(std::holds_alternative<pelk_tmux::control::Tmux::SocketPath>(sock));
  EXPECT_EQ(std::get<pelk_tmux::control::Tmux::SocketPath>(sock).path, "/run/x.sock");
  EXPECT_EQ(std::get<pelk_tmux::control::Tmux::SocketName>(pelk_tmux::launch::tmux_socket(std::nullopt)).name, "ombrel");

  fs::path dir = mux_test::make_temp_dir("state");
  env.set("OMBREL_TMUX_STATE", "relative/state");
  env.set("PELK_BRIDGE_STATE", "/ignored");
  EXPECT_EQ(pelk_tmux::launch::state_directory(), fs::path("relative/state"));
  env.set("OMBREL_TMUX_STATE", nullptr);
  EXPECT_EQ(pelk_tmux::launch::state_directory(), fs::path("/ignored"));
  env.set("PELK_BRIDGE_STATE", nullptr);
  env.set("XDG_DATA_HOME", dir.c_str());
  EXPECT_EQ(pelk_tmux::launch::state_directory(), dir / "dev.brevant.ombrel/tmux-state");
  fs::create_directories(dir / "dev.brevant.pelk.bridge");
  EXPECT_EQ(pelk_tmux::launch::state_directory(), dir / "dev.brevant.pelk.bridge");
  fs::create_directories(dir / "dev.brevant.ombrel/tmux-state");
  EXPECT_EQ(pelk_tmux::launch::state_directory(), dir / "dev.brevant.ombrel/tmux-state");

  auto tmux = pelk_tmux::launch::make_tmux(dir / "terminals", fs::path("/x/ombrel-tmux"), std::nullopt, ec);
  ASSERT_TRUE(tmux) << ec.message();
  EXPECT_EQ(tmux->configuration, dir / "terminals" / "tmux.conf");
  EXPECT_EQ(tmux->environment_removals.at(11), "TMUX");
  EXPECT_TRUE(fs::exists(dir / "terminals" / "tmux.conf"));
  fs::remove_all(dir);
}
