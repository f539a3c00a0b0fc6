// The clipboard in a Wayland session (a private headless sway): the terminal
// clipboard operations reach the compositor's clipboard through data control,
// and through the focus window where that is forced (as on a compositor
// without data control), with wl-copy and wl-paste as the other programs on it.
#include <gtest/gtest.h>

#include "platform/wayland/virtual_input.hpp"
#include "service/assistant/clipboard.hpp"
#include "service/assistant/terminal_service.hpp"
#include "tests/support/fake_terminal_server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/wayland_session.hpp"

namespace ombrel::service {
namespace {

using nlohmann::json;
using ombrel::testing::eventually;
using ombrel::testing::WaylandSession;

// The road to the compositor's clipboard.
enum class Road { dataControl, focusWindow };

class WaylandClipboardTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
    session = std::make_unique<WaylandSession>();
    // This process is a client of the session's compositor.
    auto variables = session->environment();
    if (GetParam() == Road::focusWindow) variables["OMBREL_WAYLAND_CLIPBOARD"] = "window";
    environment = std::make_unique<ombrel::testing::ScopedEnvironment>(variables);
    if (GetParam() == Road::focusWindow) {
      // The window gets the focus only from a seat with a keyboard, which the
      // headless compositor lacks.
      keyboardConnection = std::make_unique<wayland::Connection>();
      keyboard = std::make_unique<wayland::VirtualInput>(*keyboardConnection);
    }
  }
  json ask(json request) {
    std::size_t before = out.size();
    service->request(std::move(request));
    auto items = out.waitFor(before + 1, std::chrono::milliseconds(10000));
    if (items.size() <= before) return json();
    return items[before];
  }
  std::string paste(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"wl-paste", "--no-newline"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return session->run(arguments);
  }

  testing::TempDir dir;
  testing::Collector out;
  std::shared_ptr<TerminalService> service = TerminalService::create(
      TerminalEndpoint{(dir / "none.sock").string()}, dir / "link/screenshots", out.emit());
  std::unique_ptr<WaylandSession> session;
  std::unique_ptr<ombrel::testing::ScopedEnvironment> environment;
  std::unique_ptr<wayland::Connection> keyboardConnection;
  std::unique_ptr<wayland::VirtualInput> keyboard;
};

TEST_P(WaylandClipboardTest, TextGoesBothWaysThroughTheCompositorsClipboard) {
  EXPECT_EQ(ask(testing::request("r0", "ombrel.clipboard.read")), TerminalService::success("r0", {{"text", ""}}));
  EXPECT_EQ(ask(testing::request("w1", "ombrel.clipboard.write", {{"text", "héllo wörld"}})),
            TerminalService::success("w1", {{"copied", true}}));
  EXPECT_EQ(paste(), "héllo wörld");
  EXPECT_EQ(paste({"--type", "text/plain"}), "héllo wörld");
  EXPECT_EQ(ask(testing::request("r1", "ombrel.clipboard.read")), TerminalService::success("r1", {{"text", "héllo wörld"}}));

  // Another program takes the clipboard; reading asks that program.
  auto copier = session->start({"wl-copy", "--foreground", "from wl-copy"});
  ASSERT_TRUE(eventually([&] { return paste() == "from wl-copy"; }));
  EXPECT_EQ(ask(testing::request("r2", "ombrel.clipboard.read")), TerminalService::success("r2", {{"text", "from wl-copy"}}));
}

TEST_P(WaylandClipboardTest, EveryTypeIsSavedAndPutBack) {
  // What the dictation capture does around a paste: save every type, put them back.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string(300 * 1024, '\x7f');  // larger than a pipe holds at once
  auto copier = session->start({"sh", "-c", "head -c 307208 /dev/zero | tr '\\0' 'x' | wl-copy --foreground --type image/png"});
  ASSERT_TRUE(eventually([&] { return paste({"--list-types"}).find("image/png") != std::string::npos; }));
  auto& clipboard = Clipboard::shared();
  auto saved = clipboard.sync([&] { return clipboard.readAll(32 * 1024 * 1024); });
  ASSERT_EQ(saved.count("image/png"), 1u) << saved.size();
  EXPECT_EQ(saved["image/png"], std::string(307208, 'x'));
  // A limit smaller than the contents leaves them out.
  EXPECT_TRUE(clipboard.sync([&] { return clipboard.readAll(1024); }).empty());

  ASSERT_TRUE(clipboard.sync([&] { return clipboard.writeText("dictated"); }));
  EXPECT_EQ(paste(), "dictated");
  ASSERT_TRUE(clipboard.sync([&] { return clipboard.writeAll({{"image/png", png}}); }));
  EXPECT_EQ(paste({"--type", "image/png"}), png);
  EXPECT_EQ(clipboard.sync([&] { return clipboard.readText(); }), std::nullopt);
}

// A focus window that can get no focus (the headless seat has no keyboard):
// a copy and a read fail, and the log says why; a headset's copy is answered
// with the failure, not as done.
TEST(WaylandClipboardWithoutFocus, CopiesAndReadsFailAndTheLogSaysWhy) {
  if (auto missing = WaylandSession::missing()) GTEST_SKIP() << *missing;
  WaylandSession session;
  auto variables = session.environment();
  variables["OMBREL_WAYLAND_CLIPBOARD"] = "window";
  ombrel::testing::ScopedEnvironment environment(variables);
  auto& clipboard = Clipboard::shared();
  ::testing::internal::CaptureStderr();
  bool copied = clipboard.sync([&] { return clipboard.writeText("never copied"); });
  auto text = clipboard.sync([&] { return clipboard.readText(); });
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(copied);
  EXPECT_EQ(text, std::nullopt);
  EXPECT_NE(logged.find("OMBREL_WAYLAND_CLIPBOARD=window"), std::string::npos) << logged;
  EXPECT_NE(logged.find("clipboard: the seat has no keyboard"), std::string::npos) << logged;

  testing::TempDir dir;
  testing::Collector out;
  auto service = TerminalService::create(TerminalEndpoint{(dir / "none.sock").string()}, dir / "link/screenshots",
                                         out.emit());
  service->request(testing::request("w1", "ombrel.clipboard.write", {{"text", "never copied"}}));
  auto items = out.waitFor(1, std::chrono::milliseconds(10000));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], TerminalService::failure("w1", "The clipboard did not accept the text.",
                                               "ombrel.clipboard_refused"));
  EXPECT_EQ(session.run({"wl-paste", "--no-newline"}), "");
}

INSTANTIATE_TEST_SUITE_P(Roads, WaylandClipboardTest, ::testing::Values(Road::dataControl, Road::focusWindow),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::dataControl ? "DataControl" : "FocusWindow";
                         });

}  // namespace
}  // namespace ombrel::service
