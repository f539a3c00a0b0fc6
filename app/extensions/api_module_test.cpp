// The "ombrel" module in the real host child, against the real service and
// against a small local peer that answers the way older or refusing services do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/extensions/inventory.hpp"
#include "app/extensions/runner.hpp"
#include "tests/support/extension_packages.hpp"
#include "service/core/frame.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"

using namespace ombrel_desktop::extensions;
using namespace ombrel_desktop::extensions::testing;
using ombrel::testing::ChildProcess;
namespace frames = ombrel::service;

namespace {

const std::string kDesktop = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop";
const std::string kService = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";

class ApiModule : public ::testing::Test {
 protected:
  void SetUp() override {
    runner::set_host_executable(kDesktop);
    ::setenv("OMBREL_TRANSPILE_CACHE", (f.root / "cache").c_str(), 1);
  }

  // Runs `script` as a folder extension's command with `port`.
  runner::RunResult script(const std::string& text, std::optional<uint16_t> port) {
    fs::path folder = f.extensions / "probe";
    write_file(folder / "ombrel-extension.json",
               R"({"apiVersion": 1, "name": "Probe", "commands": [{"id": "go", "title": "Go", "entry": "go.ts"}]})");
    write_file(folder / "go.ts", text);
    auto result = run(f.extensions, "probe", "go", port);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : runner::RunResult{};
  }

  Folders f;
};

// One connection at a time: after the hello, sends `welcome` and a settings
// state, then answers a settingsSet with `answer` (when given).
class FakeService {
 public:
  FakeService(std::string welcome, std::optional<std::pair<frames::Kind, std::string>> answer)
      : welcome_(std::move(welcome)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port = 0;
  std::atomic<int> settings_sets{0};

 private:
  void send(int c, frames::Kind kind, uint32_t id, const std::string& body) {
    auto bytes = frames::encodeFrame(kind, id, 0, frames::toBytes(body));
    (void)!::write(c, bytes.data(), bytes.size());
  }
  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      frames::FrameReader reader;
      uint8_t chunk[4096];
      ssize_t n;
      while ((n = ::read(c, chunk, sizeof chunk)) > 0) {
        reader.append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        while (auto frame = reader.next()) {
          if (frame->kind == frames::rawValue(frames::Kind::hello)) {
            send(c, frames::Kind::speechStatus, 0, "{}");  // skipped by the module
            send(c, frames::Kind::welcome, 0, welcome_);
            send(c, frames::Kind::settingsState, 0, R"({"device":"Quest 3","values":{"terminal_theme":"nord","environment_mode":"lava"}})");
          } else if (frame->kind == frames::rawValue(frames::Kind::settingsSet)) {
            ++settings_sets;
            send(c, frames::Kind::settingsSetResult, 9, "{}");  // another id: skipped
            if (answer_) send(c, answer_->first, frame->id, answer_->second);
          }
        }
      }
      ::close(c);
    }
  }
  int fd_;
  std::string welcome_;
  std::optional<std::pair<frames::Kind, std::string>> answer_;
  std::thread thread_;
};

const char* kProbe = R"(
import { quest, desktop, speech } from "ombrel";
const attempt = (what: string, fn: () => unknown) => {
  try { console.log(what, JSON.stringify(fn())); } catch (e) { console.log(what, "threw", (e as Error).message); }
};
attempt("state", () => quest.getState());
attempt("empty", () => quest.setAppearance({}));
attempt("theme", () => quest.setAppearance({ terminalTheme: "tokyo-night" }));
attempt("solarized", () => quest.setAppearance({ terminalTheme: "solarized" } as any));
attempt("colour", () => quest.setAppearance({ colour: "red" } as any));
attempt("whisper", () => speech.getStatus("whisper" as any));
attempt("warp", () => desktop.helper("warp"));
attempt("other", () => desktop.helper("other" as any));
)";

}  // namespace

TEST_F(ApiModule, WithoutAServiceTheModuleSaysSo) {
  auto result = script(kProbe, std::nullopt);
  EXPECT_TRUE(result.ok) << result.output;
  EXPECT_EQ(
      "state threw Quest settings are unavailable in this mode.\n"
      "empty undefined\n"
      "theme threw Quest settings are unavailable in this mode.\n"
      "solarized threw Invalid Quest appearance: unknown variant `solarized`, expected one of `mac`, `catppuccin-mocha`, "
      "`dracula`, `nord`, `tokyo-night`, `gruvbox-dark`, `solarized-dark`, `catppuccin-latte`, `solarized-light` at terminalTheme\n"
      "colour threw Invalid Quest appearance: unknown field `colour`, expected one of `environmentMode`, `terminalTheme` at the top level\n"
      "whisper threw Unknown extension speech recognizer.\n"
      "warp null\n"
      "other threw Unknown bundled Desktop helper.\n",
      result.output);
}

TEST_F(ApiModule, OlderAndRefusingServices) {
  {
    FakeService old_service(R"({"protocol":1})", std::nullopt);
    auto result = script(kProbe, old_service.port);
    EXPECT_NE(std::string::npos,
              result.output.find(R"(state {"appearance":{"terminalTheme":"nord"},"connected":false,"device":"Quest 3"})"))
        << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find("theme threw The Ombrel service needs an update to accept extension settings.\n"))
        << result.output;
    EXPECT_EQ(0, old_service.settings_sets.load());
  }
  {
    FakeService refusing(R"({"settings_set_result":true})",
                         std::make_pair(frames::Kind::error, std::string(R"({"message":"Settings are locked."})")));
    auto result = script(kProbe, refusing.port);
    EXPECT_NE(std::string::npos, result.output.find("theme threw Settings are locked.\n")) << result.output;
    EXPECT_EQ(1, refusing.settings_sets.load());
  }
  {
    FakeService silent(R"({"settings_set_result":true})",
                       std::make_pair(frames::Kind::error, std::string("{}")));
    auto result = script(kProbe, silent.port);
    EXPECT_NE(std::string::npos, result.output.find("theme threw The Ombrel service refused the Quest settings update.\n"))
        << result.output;
  }
  // Nobody listening.
  uint16_t closed = ombrel::testing::freePort();
  auto result = script("import { quest } from 'ombrel'; quest.getState();", closed);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.output.find("Couldn't reach the Ombrel service: Connection refused")) << result.output;
}

// The example extension's theme command reaches the real service as a
// settings change, queued there while no headset is connected.
TEST_F(ApiModule, ExampleThemeCommandChangesTheRealServiceSettings) {
  ombrel::testing::TempDir dir;
  std::string settings_file = dir.path() + "/settings/quest-settings.json";
  ChildProcess service({{kService, "--port", std::to_string(ombrel::testing::freePort()), "--link-port", "0",
                         "--tmux-sync-port", "0", "--no-terminals", "--link-directory", dir.path() + "/link"},
                        {{"HOME", dir.path()},
                         {"XDG_DATA_HOME", dir.path() + "/data"},
                         {"OMBREL_SETTINGS_FILE", settings_file},
                         {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                         {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus"}},
                        false,
                        {}});
  auto line = service.waitForStderr("listening on port ", std::chrono::seconds(20));
  ASSERT_TRUE(line) << service.stderrText();
  uint16_t port = ombrel::testing::portFromLine(*line);
  ASSERT_NE(0, port);

  ASSERT_TRUE(create_example(f.extensions));
  auto status = run(f.extensions, "quest-appearance", "status", port);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ok) << status->output;
  EXPECT_EQ("{\n  \"appearance\": {},\n  \"connected\": false,\n  \"device\": null\n}\n", status->output);

  auto theme = run(f.extensions, "quest-appearance", "theme", port);
  ASSERT_TRUE(theme) << theme.error();
  EXPECT_TRUE(theme->ok) << theme->output;
  EXPECT_EQ("Requested Tokyo Night on Quest.\n", theme->output);
  EXPECT_TRUE(ombrel::testing::eventually([&] {
    return read_file(settings_file).find(R"("terminal_theme":"tokyo-night")") != std::string::npos;
  })) << read_file(settings_file);
}
