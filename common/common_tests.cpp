#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/log.hpp"
#include "common/private_file.hpp"

using namespace ombrel;

TEST(Log, LineHasTimeOfDayPrefixAndOneNewline) {
  testing::internal::CaptureStderr();
  log("stopping (signal 15)");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\] stopping \(signal 15\)\n)"))) << line;
}

TEST(PrivateFile, WritesOwnerOnlyAndReplacesAtomically) {
  char tmpl[] = "/tmp/ombrel-common-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto file = dir / "nested" / "secret";
  ASSERT_FALSE(writePrivate(file, std::string_view("one")));
  ASSERT_FALSE(writePrivate(file, std::string_view("two")));
  struct stat st{};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string text;
  ASSERT_FALSE(readFile(file, text));
  EXPECT_EQ("two", text);
  // No temporary files are left behind.
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(file.parent_path()), {}));
  std::filesystem::remove_all(dir);
}
