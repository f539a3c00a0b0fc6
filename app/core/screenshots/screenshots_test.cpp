// The screenshots folder as the service fills it: listing, reading,
// thumbnails, the auto-copy file, and copying to the CLIPBOARD of the test's
// own X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <fstream>

#include "app/core/screenshots/screenshots.hpp"
#include "common/private_file.hpp"
#include "service/assistant/screenshots.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/x_display.hpp"

namespace ombrel_desktop::screenshots {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::TempDir;

const std::string kHex = "0123456789abcdef0123456789abcdef";

std::string png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  ombrel::service::Bitmap bitmap{width, height, 4, {}};
  for (uint32_t i = 0; i < width * height; ++i) bitmap.pixels.insert(bitmap.pixels.end(), {r, g, b, 128});
  return *ombrel::service::encodePng(bitmap);
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ScreenshotIdTest, OnlyTheServicesNamesAreIds) {
  struct Case {
    std::string id;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"1765900000123-" + kHex, 1765900000123},
      {"0000000000000-ABCDEF0123456789abcdef0123456789", 0},
      {"176590000012-" + kHex + "0", std::nullopt},
      {"1765900000123-" + kHex.substr(1), std::nullopt},
      {"1765900000123-" + kHex + "0", std::nullopt},
      {"1765900000123_" + kHex, std::nullopt},
      {"1765900000123-" + kHex.substr(0, 31) + "g", std::nullopt},
      {"176590000012a-" + kHex, std::nullopt},
      {"../../../../etc/passwd-" + kHex.substr(0, 23), std::nullopt},
      {"1765900000123-" + kHex.substr(0, 30) + "/.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(received_at(c.id), c.ms) << c.id;
}

TEST(ScreenshotFolderTest, ListingKeepsScreenshotFilesNewestFirst) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "screenshots";
  auto missing = list(folder);
  ASSERT_TRUE(missing.ok()) << missing.error;
  EXPECT_EQ(missing.value->to_json().dump(), R"({"auto_copy":true,"images":[]})");

  const std::string a = "1765900000001-" + kHex, b = "1765900000002-" + kHex, c = "1765900000002-" + std::string(32, 'f');
  for (const auto& id : {a, b, c}) put(folder / (id + ".png"), "x");
  put(folder / ("1765900000003-" + kHex + ".jpg"), "x");
  put(folder / "notes.png", "x");
  put(folder / ("1765900000004-" + kHex.substr(1) + ".png"), "x");
  fs::create_directory(folder / ("1765900000005-" + kHex + ".png"));
  fs::create_symlink(folder / (a + ".png"), folder / ("1765900000006-" + kHex + ".png"));
  put(folder / std::string("1765900000007-\xff\xfe.png"), "x");

  auto view = list(folder);
  ASSERT_TRUE(view.ok()) << view.error;
  EXPECT_EQ(view.value->to_json().dump(),
            R"({"auto_copy":true,"images":[{"id":")" + c + R"(","received_at":1765900000002},{"id":")" + b +
                R"(","received_at":1765900000002},{"id":")" + a + R"(","received_at":1765900000001}]})");

  struct Setting {
    const char* content;
    bool on;
  } settings[] = {{"false", false}, {"true", true}, {"false\n", true}, {"FALSE", true}, {"", true}};
  for (const auto& s : settings) {
    std::ofstream(folder / "auto-copy", std::ios::trunc) << s.content;
    EXPECT_EQ(list(folder).value->auto_copy, s.on) << s.content;
  }

  // The summary the headset's settings show, after storing a setting.
  auto summed = summary(folder, false);
  ASSERT_TRUE(summed.ok()) << summed.error;
  EXPECT_EQ(summed.value->dump(), R"({"auto_copy":false,"count":3})");
  std::string stored;
  ASSERT_FALSE(ombrel::readFile(folder / "auto-copy", stored));
  EXPECT_EQ(stored, "false");
  EXPECT_EQ(summary(folder, true).value->dump(), R"({"auto_copy":true,"count":3})");
  EXPECT_EQ(summary(folder, std::nullopt).value->dump(), R"({"auto_copy":true,"count":3})");

  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_write);
    auto refused = list(folder);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, "Permission denied");
    fs::permissions(folder, fs::perms::owner_all);
  }
}

TEST(ScreenshotFolderTest, SettingAutoCopyCreatesTheFolderAndReplacesTheFile) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "link" / "screenshots";
  ASSERT_FALSE(set_auto_copy(folder, false));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(ombrel::service::Screenshots::autoCopy(folder)) << "the service reads what the app stored";
  ASSERT_FALSE(set_auto_copy(folder, true));
  EXPECT_TRUE(ombrel::service::Screenshots::autoCopy(folder));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"auto-copy"});

  std::ofstream(fs::path(dir.path()) / "plain") << "x";
  EXPECT_TRUE(set_auto_copy(fs::path(dir.path()) / "plain" / "screenshots", true).has_value());
}

TEST(ScreenshotFolderTest, ReadingAndThumbnails) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "screenshots";
  const std::string wide = "1765900000001-" + kHex, small = "1765900000002-" + kHex, tall = "1765900000003-" + kHex;
  const std::string broken = "1765900000004-" + kHex, link = "1765900000005-" + kHex;
  const std::string wide_png = png(1000, 500, 250, 10, 10);
  put(folder / (wide + ".png"), wide_png);
  put(folder / (small + ".png"), png(200, 100, 10, 10, 250));
  put(folder / (tall + ".png"), png(90, 1800, 10, 250, 10));
  put(folder / (broken + ".png"), "\x89PNG\r\n\x1a\n but not really");
  fs::create_symlink(folder / (wide + ".png"), folder / (link + ".png"));

  auto bytes = read(folder, wide);
  ASSERT_TRUE(bytes.ok()) << bytes.error;
  EXPECT_EQ(*bytes.value, wide_png);
  struct Refused {
    std::string id, error;
  } refused[] = {
      {"../screenshots/" + wide, "Invalid screenshot ID"},
      {"1765900000009-" + kHex, "No such file or directory"},
      {link, "Screenshot file is missing"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(read(folder, r.id).error, r.error) << r.id;
    EXPECT_EQ(thumbnail(folder, r.id).error, r.error) << r.id;
  }
  EXPECT_FALSE(thumbnail(folder, broken).ok());

  struct Size {
    std::string id;
    int width, height;
    int r, g, b;
  } sizes[] = {{wide, 360, 180, 250, 10, 10}, {small, 200, 100, 10, 10, 250}, {tall, 18, 360, 10, 250, 10}};
  tjhandle decoder = tjInitDecompress();
  for (const auto& s : sizes) {
    auto jpeg = thumbnail(folder, s.id);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error;
    int width = 0, height = 0, subsampling = 0, colors = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.value->data()),
                                  jpeg.value->size(), &width, &height, &subsampling, &colors),
              0);
    EXPECT_EQ(width, s.width) << s.id;
    EXPECT_EQ(height, s.height) << s.id;
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    ASSERT_EQ(tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.value->data()), jpeg.value->size(),
                            rgb.data(), width, 0, height, TJPF_RGB, 0),
              0);
    const size_t middle = (size_t(height / 2) * width + width / 2) * 3;
    EXPECT_NEAR(rgb[middle], s.r, 12) << s.id;
    EXPECT_NEAR(rgb[middle + 1], s.g, 12) << s.id;
    EXPECT_NEAR(rgb[middle + 2], s.b, 12) << s.id;
  }
  tjDestroy(decoder);
}

TEST(ScreenshotClipboardTest, CopyPutsThePngOnTheClipboard) {
  ombrel::testing::XDisplay display({640, 480, false});
  ::setenv("DISPLAY", display.name().c_str(), 1);
  EXPECT_EQ(copy("not an image"), "The screenshot could not be read.");
  const std::string image = png(64, 32, 1, 2, 3);
  ASSERT_FALSE(copy(image));
  int status = -1;
  std::string pasted = display.run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pasted, image);
}

}  // namespace
}  // namespace ombrel_desktop::screenshots
