// The display token files: which file's bytes are adopted, what counts as a
// token file, and the comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "service/display/display_error.hpp"
#include "service/display/display_service_token.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel::display {
namespace {

class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
    folder = dir.path() + "/runtime";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
  void TearDown() override {
    if (saved) {
      ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  void put(const std::string& role, const std::string& bytes) {
    std::ofstream(folder + "/ombrel-" + role + "-7400.token", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string streamer() {
    std::ifstream in(folder + "/ombrel-streamer-7400.token", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string text(const Token& token) { return {token.begin(), token.end()}; }

  testing::TempDir dir;
  std::string folder;
  std::optional<std::string> saved;
};

TEST_F(TokenFiles, AdoptsTheStreamerFileThenTheDisplayFileThenNewBytes) {
  const std::string a(32, 'a'), d(32, 'd');
  struct Case {
    const char* what;
    std::optional<std::string> streamerFile, displayFile;
    std::optional<std::string> adopted;  // none: new random bytes
  };
  const Case cases[] = {
      {"streamer file", a, d, a},
      {"streamer file of 31 bytes", std::string(31, 'a'), d, d},
      {"streamer file of 33 bytes", std::string(33, 'a'), d, d},
      {"only the display file", std::nullopt, d, d},
      {"display file of the wrong length", std::nullopt, std::string(33, 'd'), std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    if (c.streamerFile) put("streamer", *c.streamerFile);
    if (c.displayFile) put("display", *c.displayFile);
    auto token = DisplayServiceToken::adopt(7400);
    ASSERT_EQ(token.size(), 32u);
    if (c.adopted) { EXPECT_EQ(text(token), *c.adopted); }
    if (!c.adopted) { EXPECT_NE(text(token), std::string(32, 'd')); }
    EXPECT_EQ(streamer(), text(token));
    if (c.adopted != c.streamerFile) {  // written by adopt
      struct stat info {};
      ASSERT_EQ(0, ::stat((folder + "/ombrel-streamer-7400.token").c_str(), &info));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(DisplayServiceToken::read(7400), token);
  }
  // Two fresh tokens differ.
  auto first = DisplayServiceToken::adopt(7400);
  std::filesystem::remove(folder + "/ombrel-streamer-7400.token");
  EXPECT_NE(first, DisplayServiceToken::adopt(7400));
}

TEST_F(TokenFiles, TrustsOnlyAPrivateRegularFileOfOurOwn) {
  const std::string a(32, 'a');
  put("streamer", a);
  auto path = folder + "/ombrel-streamer-7400.token";
  EXPECT_EQ(DisplayServiceToken::readFile(path), Token(a.begin(), a.end()));
  ::chmod(path.c_str(), 0620);
  EXPECT_FALSE(DisplayServiceToken::readFile(path)) << "writable by the group";
  std::filesystem::remove(path);
  std::ofstream(folder + "/elsewhere", std::ios::binary) << a;
  std::filesystem::create_symlink(folder + "/elsewhere", path);
  EXPECT_FALSE(DisplayServiceToken::readFile(path)) << "a symlink";
  EXPECT_FALSE(DisplayServiceToken::read(7400));

  // keep replaces the link itself, not the file it points at.
  DisplayServiceToken::keep(Token(32, 'k'), 7400);
  EXPECT_EQ(streamer(), std::string(32, 'k'));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  std::ifstream in(folder + "/elsewhere", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), a);

  // A folder others may write is no place for a token.
  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(DisplayServiceToken::read(7400));
  EXPECT_THROW(DisplayServiceToken::adopt(7400), DisplayError);
  ::chmod(folder.c_str(), 0700);
}

// An ending instance removes its own token only: another instance's token,
// or a link in the token's place, stays.
TEST_F(TokenFiles, AnEndingInstanceRemovesOnlyItsOwnToken) {
  const Token own(32, 'o');
  const std::string path = folder + "/ombrel-streamer-7400.token";
  put("streamer", std::string(32, 'n'));
  DisplayServiceToken::forget(own, 7400);
  EXPECT_EQ(streamer(), std::string(32, 'n')) << "another instance's token";
  put("display", std::string(32, 'o'));
  std::filesystem::remove(path);
  std::filesystem::create_symlink(folder + "/ombrel-display-7400.token", path);
  DisplayServiceToken::forget(own, 7400);
  EXPECT_TRUE(std::filesystem::is_symlink(path)) << "a link is no token of ours";
  std::filesystem::remove(path);
  DisplayServiceToken::keep(own, 7400);
  DisplayServiceToken::forget(own, 7400);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(folder + "/ombrel-display-7400.token")) << "only ever read";
}

TEST(DisplayServiceToken, MatchesOnlyEqualBytesOfEqualLength) {
  Token token(32);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 7);
  Token shorter(token.begin(), token.end() - 1);
  Token lastDiffers = token;
  lastDiffers.back() ^= 1;
  Token firstDiffers = token;
  firstDiffers.front() ^= 0x80;
  EXPECT_TRUE(DisplayServiceToken::matches(token, token));
  EXPECT_FALSE(DisplayServiceToken::matches(token, shorter));
  EXPECT_FALSE(DisplayServiceToken::matches(token, lastDiffers));
  EXPECT_FALSE(DisplayServiceToken::matches(token, firstDiffers));
  EXPECT_FALSE(DisplayServiceToken::matches(token, {}));
}

}  // namespace
}  // namespace ombrel::display
