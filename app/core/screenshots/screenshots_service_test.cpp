// A headset's screenshot through the real service program: saved in the link
// directory, copied to the CLIPBOARD of the test's own X server while the
// app's auto-copy setting is on, then listed and thumbnailed by the app.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <regex>

#include "app/core/screenshots/screenshots.hpp"
#include "common/private_file.hpp"
#include "service/assistant/screenshots.hpp"
#include "tests/support/fake_terminal_server.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::screenshots {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;
using ombrel::testing::HeadsetLink;
using ombrel::testing::LinkConfiguration;
using ombrel::testing::ServiceChannel;

enum : uint8_t { kHello = 1, kWelcome = 2, kTerminalRequest = 9, kTerminalReply = 10 };

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

TEST(ScreenshotServiceTest, AHeadsetScreenshotIsCopiedListedAndThumbnailed) {
  const std::string program = std::string(OMBREL_BIN_DIR) + "/ombrel-desktop-service";
  ombrel::testing::TempDir dir;
  const fs::path root = fs::path(dir.path());
  const fs::path link = root / "link";
  ombrel::testing::XDisplay display({640, 480, false});
  ombrel::service::testing::FakeTerminalServer terminals(root / "terminals.sock");
  const uint16_t mainPort = ombrel::testing::freePort();
  auto options = [&](std::vector<std::string> extra) {
    ChildProcess::Options o;
    o.arguments = {program, "--port", std::to_string(mainPort), "--link-port", "0", "--tmux-sync-port", "0",
                   "--no-terminals", "--link-directory", link.string(), "--terminal-socket",
                   (root / "terminals.sock").string()};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    o.environment = {{"HOME", root.string()},
                     {"XDG_DATA_HOME", (root / "data").string()},
                     {"OMBREL_SETTINGS_FILE", (root / "settings.json").string()},
                     {"OMBREL_LINK_CERT_HOST", "testmac.local"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                     {"DBUS_SESSION_BUS_ADDRESS", ""},
                     {"DISPLAY", display.name()}};
    return o;
  };
  ChildProcess info(options({"--link-info", "--link-host", "127.0.0.1"}));
  ASSERT_EQ(info.waitExit(20s), 0) << info.stderrText();
  auto out = info.stdoutText();
  auto configuration = LinkConfiguration::parse(out.substr(0, out.find('\n')));
  ChildProcess service(options({}));
  auto relay = service.waitForStderr("secure connection relay listening on ", 20s);
  ASSERT_TRUE(relay) << service.stderrText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*relay, m, std::regex("listening on (\\d+)")));
  ASSERT_TRUE(service.waitForStderr("listening on port ", 20s)) << service.stderrText();

  HeadsetLink headset(static_cast<uint16_t>(std::stoi(m[1])), configuration.fingerprint);
  ASSERT_TRUE(headset.authenticate(configuration.token));
  ServiceChannel channel(headset, 1);
  ASSERT_TRUE(channel.open());
  uint32_t sequence = 0;
  channel.send(kHello, 0, ++sequence, "{}");
  ASSERT_TRUE(channel.waitFor(kWelcome, 5s));

  auto shoot = [&](const std::string& id, const std::string& png) {
    json request = {{"protocol", "pelk.terminal/2"}, {"type", "request"}, {"id", id},
                    {"operation", "ombrel.clipboard.write"}, {"params", {{"image", base64(png)}}}};
    channel.send(kTerminalRequest, 0, ++sequence, request.dump());
    auto reply = channel.waitFor(kTerminalReply, 10s);
    return reply ? json::parse(reply->text()) : json();
  };

  ombrel::service::Bitmap bitmap{1200, 600, 3, {}};
  for (uint32_t y = 0; y < 600; ++y)
    for (uint32_t x = 0; x < 1200; ++x) bitmap.pixels.insert(bitmap.pixels.end(), {uint8_t(x), uint8_t(y), 90});
  auto first = shoot("shot-1", *ombrel::service::encodePng(bitmap));
  EXPECT_EQ(first["result"], (json{{"saved", true}, {"copied", true}})) << first.dump();

  auto view = list(link / "screenshots");
  ASSERT_TRUE(view.ok()) << view.error;
  ASSERT_EQ(view.value->images.size(), 1u);
  const std::string id = view.value->images[0].id;
  auto saved = read(link / "screenshots", id);
  ASSERT_TRUE(saved.ok()) << saved.error;
  int status = -1;
  EXPECT_EQ(display.run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, &status), *saved.value);

  auto jpeg = thumbnail(link / "screenshots", id);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error;
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colors = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.value->data()), jpeg.value->size(),
                                &width, &height, &subsampling, &colors),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 360);
  EXPECT_EQ(height, 180);

  // With the app's setting off, the service saves without copying.
  ASSERT_FALSE(set_auto_copy(link / "screenshots", false));
  auto second = shoot("shot-2", *ombrel::service::encodePng(ombrel::service::Bitmap{8, 8, 3, std::vector<uint8_t>(192, 7)}));
  EXPECT_EQ(second["error"]["code"], "ombrel.screenshot_saved") << second.dump();
  EXPECT_EQ(second["error"]["message"], "Saved to Screenshots in Ombrel Desktop. Automatic clipboard copying is off.");
  EXPECT_EQ(list(link / "screenshots").value->images.size(), 2u);
  EXPECT_EQ(display.run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, &status), *saved.value)
      << "the clipboard still holds the first screenshot";
}

}  // namespace
}  // namespace ombrel_desktop::screenshots
