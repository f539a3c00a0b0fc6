// Clipboard and screenshot operations under a private X server (Xvfb), with
// xclip as the other program on the clipboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <fstream>
#include <random>
#include <regex>
#include <tuple>

#include "service/assistant/clipboard.hpp"
#include "service/assistant/screenshots.hpp"
#include "service/assistant/terminal_service.hpp"
#include "tests/support/fake_terminal_server.hpp"

extern char** environ;

namespace ombrel::service {
namespace {

using namespace testing;
using nlohmann::json;

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += alphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bitmap noise(uint32_t width, uint32_t height, int channels) {
  Bitmap bitmap{width, height, channels, {}};
  bitmap.pixels.resize(std::size_t(width) * height * std::size_t(channels));
  std::mt19937 random(42);
  for (auto& p : bitmap.pixels) p = static_cast<uint8_t>(random());
  return bitmap;
}

std::string jpeg(const Bitmap& rgb) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.pixels.data(), int(rgb.width), 0, int(rgb.height), TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG that only claims its size: signature and IHDR, then a broken IDAT.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  std::string idat = "IDAT" + std::string("\x78\x9c\x00\x00", 4);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(4) + idat +
         be32(crc32(idat));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class LocalOperationsTest : public ::testing::Test {
 protected:
  TempDir dir;
  Collector out;
  std::filesystem::path shots = dir / "link/screenshots";
  std::shared_ptr<TerminalService> service =
      TerminalService::create(TerminalEndpoint{(dir / "none.sock").string()}, shots, out.emit());
  pid_t xvfb = -1;

  void startX() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("/usr/bin/Xvfb"), const_cast<char*>("-displayfd"), fd.data(),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-screen"),
                    const_cast<char*>("0"), const_cast<char*>("320x240x24"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&xvfb, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty());
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
  }
  void TearDown() override {
    if (xvfb > 0) {
      ::kill(xvfb, SIGTERM);
      ::waitpid(xvfb, nullptr, 0);
    }
  }
  json ask(json request) {
    std::size_t before = out.size();
    service->request(std::move(request));
    auto items = out.waitFor(before + 1, std::chrono::milliseconds(10000));
    if (items.size() <= before) return json();
    return items[before];
  }
  std::vector<std::filesystem::path> savedFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(shots, ec))
      if (entry.path().extension() == ".png") files.push_back(entry.path());
    return files;
  }
};

TEST_F(LocalOperationsTest, ClipboardTextBothWays) {
  startX();
  // Nothing on the clipboard yet.
  EXPECT_EQ(ask(request("r0", "ombrel.clipboard.read")),
            TerminalService::success("r0", {{"text", ""}}));
  EXPECT_EQ(ask(request("w1", "ombrel.clipboard.write", {{"text", "héllo wörld"}, {"image", 5}})),
            TerminalService::success("w1", {{"copied", true}}));
  EXPECT_EQ(run("xclip -selection clipboard -o"), "héllo wörld");
  EXPECT_EQ(ask(request("r1", "ombrel.clipboard.read")), TerminalService::success("r1", {{"text", "héllo wörld"}}));

  // Another program takes the clipboard; reading goes through the X server.
  ASSERT_EQ(std::system("printf 'from xclip' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(eventually([&] { return run("xclip -selection clipboard -o") == "from xclip"; }));
  EXPECT_EQ(ask(request("r2", "ombrel.clipboard.read")), TerminalService::success("r2", {{"text", "from xclip"}}));

  auto refused = ask(request("w2", "ombrel.clipboard.write", {{"text", 3}}));
  EXPECT_EQ(refused, TerminalService::failure("w2", "Clipboard write requires text or an image", "ombrel.invalid_request"));
}

// Another program takes the clipboard from us while the clipboard thread is
// busy, so the notice that we lost it is not served yet: a read right then
// gives that program's text, never what we held; a take after it holds.
TEST_F(LocalOperationsTest, ClipboardTakenByAnotherProgramIsReadBeforeItsNoticeIsServed) {
  startX();
  auto& clipboard = Clipboard::shared();
  ASSERT_TRUE(clipboard.sync([&] { return clipboard.writeText("held by us"); }));
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  auto selectionOwner = [&] {
    xcb_intern_atom_reply_t* name = xcb_intern_atom_reply(other, xcb_intern_atom(other, 0, 9, "CLIPBOARD"), nullptr);
    xcb_atom_t atom = name ? name->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(name);
    auto reply = xcb_get_selection_owner_reply(other, xcb_get_selection_owner(other, atom), nullptr);
    xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    std::free(reply);
    return owner;
  };
  xcb_window_t ours = selectionOwner();
  ASSERT_NE(ours, xcb_window_t(XCB_WINDOW_NONE));

  // All on the clipboard thread, which serves its events only between jobs.
  auto [text, all, retaken, held] = clipboard.sync([&] {
    std::system("printf 'taken by xclip' | xclip -selection clipboard -i");
    bool moved = eventually([&] {
      auto owner = selectionOwner();
      return owner != ours && owner != XCB_WINDOW_NONE;
    });
    auto read = moved ? clipboard.readText() : std::nullopt;
    auto targets = clipboard.readAll(1 << 20);
    bool taken = clipboard.writeText("ours again");
    auto after = clipboard.readText();
    return std::tuple{read, targets, taken, after};
  });
  xcb_disconnect(other);
  EXPECT_EQ(text, "taken by xclip");
  EXPECT_EQ(all["UTF8_STRING"], "taken by xclip");
  EXPECT_TRUE(retaken);
  EXPECT_EQ(held, "ours again");
  // The stale notice, served once the job is done, does not end the new take.
  EXPECT_EQ(run("xclip -selection clipboard -o"), "ours again");
  EXPECT_EQ(clipboard.sync([&] { return clipboard.readText(); }), "ours again");
}

TEST_F(LocalOperationsTest, ScreenshotIsSavedOwnerOnlyAndCopied) {
  startX();
  // Big enough that other programs receive it in chunks.
  auto png = encodePng(noise(400, 400, 4));
  ASSERT_TRUE(png && png->size() > 300'000);
  auto reply = ask(request("s1", "ombrel.clipboard.write", {{"image", base64(*png)}, {"text", "ignored"}}));
  EXPECT_EQ(reply, TerminalService::success("s1", {{"saved", true}, {"copied", true}}));
  auto files = savedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9]{13}-[0-9a-f]{32}\\.png")));
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(shots.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string saved;
  {
    std::ifstream in(files[0], std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(run("xclip -selection clipboard -t image/png -o"), saved);
  auto decoded = decodeImage(saved);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 400u);
}

TEST_F(LocalOperationsTest, AutoCopyOffAndRefusedClipboard) {
  auto png = base64(*encodePng(noise(8, 8, 3)));
  std::filesystem::create_directories(shots);
  std::ofstream(shots / "auto-copy") << "false";
  EXPECT_EQ(ask(request("a", "ombrel.clipboard.write", {{"image", png}})),
            TerminalService::failure("a", "Saved to Screenshots in Ombrel Desktop. Automatic clipboard copying is off.",
                                     "ombrel.screenshot_saved"));
  EXPECT_EQ(ask(request("b", "ombrel.clipboard.write", {{"image", png}, {"report_saved", true}})),
            TerminalService::success("b", {{"saved", true}, {"copied", false}}));
  EXPECT_EQ(savedFiles().size(), 2u);

  // "false" with a line feed means on; without an X server the copy is refused.
  std::ofstream(shots / "auto-copy", std::ios::trunc) << "false\n";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(ask(request("c", "ombrel.clipboard.write", {{"image", png}})),
            TerminalService::failure("c", "Saved to Screenshots in Ombrel Desktop. The clipboard did not accept the image.",
                                     "ombrel.screenshot_saved"));
  EXPECT_EQ(ask(request("d", "ombrel.clipboard.write", {{"image", png}, {"report_saved", true}})),
            TerminalService::success(
                "d", {{"saved", true}, {"copied", false}, {"clipboard_error", "The clipboard did not accept the image."}}));
  EXPECT_EQ(savedFiles().size(), 4u);
  // Nor is a copy of text taken for done.
  EXPECT_EQ(ask(request("e", "ombrel.clipboard.write", {{"text", "never copied"}})),
            TerminalService::failure("e", "The clipboard did not accept the text.", "ombrel.clipboard_refused"));
}

TEST_F(LocalOperationsTest, UnreadableImagesAreRefusedWithoutAFile) {
  auto png = base64(*encodePng(noise(4, 4, 4)));
  const std::vector<std::string> bad{
      "data:image/png;base64," + png,
      png.substr(0, 8) + "\n" + png.substr(8),
      png.substr(0, png.size() - 1),
      base64("GIF89a not supported here"),
      base64(pngHeaderOnly(5000, 4000)),
      "",
  };
  for (std::size_t i = 0; i < bad.size(); ++i)
    EXPECT_EQ(ask(request("x" + std::to_string(i), "ombrel.clipboard.write", {{"image", bad[i]}})),
              TerminalService::failure("x" + std::to_string(i), "The image could not be read", "ombrel.invalid_request"))
        << i;
  EXPECT_FALSE(std::filesystem::exists(shots));
}

TEST(ScreenshotTest, DecodingAndNaming) {
  // JPEG arrives as PNG.
  TempDir dir;
  auto saved = Screenshots::save(base64(jpeg(noise(64, 48, 3))), dir / "s");
  auto decoded = decodeImage(saved.png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  EXPECT_EQ(saved.png.substr(1, 3), "PNG");

  // Oversized images are refused from their header, before any pixels are read.
  EXPECT_FALSE(decodeImage(pngHeaderOnly(4001, 4000)));
  EXPECT_FALSE(decodeImage(pngHeaderOnly(16'000'001, 1)));

  EXPECT_NE(Screenshots::fileName(), Screenshots::fileName());
  EXPECT_EQ(decodeBase64("TWFu"), "Man");
  EXPECT_EQ(decodeBase64("TWE="), "Ma");
  EXPECT_EQ(decodeBase64("TQ=="), "M");
  EXPECT_FALSE(decodeBase64("TQ="));
  EXPECT_FALSE(decodeBase64("T=Q="));
  EXPECT_FALSE(decodeBase64("TQ==TWFu"));

  TempDir folder;
  EXPECT_TRUE(Screenshots::autoCopy(folder.path()));
  std::ofstream(folder / "auto-copy") << "no";
  EXPECT_TRUE(Screenshots::autoCopy(folder.path()));
  std::ofstream(folder / "auto-copy", std::ios::trunc) << "false";
  EXPECT_FALSE(Screenshots::autoCopy(folder.path()));
}

}  // namespace
}  // namespace ombrel::service
