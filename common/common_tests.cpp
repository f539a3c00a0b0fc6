#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <regex>

#include "common/json_reading.hpp"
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

TEST(JsonReading, RefusesDeepNestingBeforeBuildingIt) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "{\"a\":";
    return out + "0" + std::string(n, '}');
  };
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {arrays(kMaxJsonNesting), true},
      {objects(kMaxJsonNesting), true},
      {arrays(kMaxJsonNesting + 1), false},
      {objects(kMaxJsonNesting + 1), false},
      {"{\"params\":" + arrays(kMaxJsonNesting) + "}", false},  // the envelope counts
      {arrays(1'000'000), false},
      {objects(1'000'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string error;
    auto value = readJson(c.text, &error);
    EXPECT_EQ(c.reads, value.has_value());
    EXPECT_EQ(c.reads, !readJsonOrDiscarded(c.text).is_discarded());
    if (c.reads) {
      EXPECT_EQ(c.text, value->dump());
      continue;
    }
    EXPECT_EQ(kJsonTooDeep, error);
    try {
      readJsonOrThrow(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("recursion limit exceeded")) << e.what();
    }
  }
}

TEST(JsonReading, ObjectsAndSyntaxErrors) {
  EXPECT_TRUE(readJsonObject(std::string_view(R"({"a":1,"a":2})")));
  EXPECT_EQ(2, (*readJsonObject(std::string_view(R"({"a":1,"a":2})")))["a"]);  // the last of repeated keys
  for (std::string_view text : {"[1]", "3", "", "{", "{} x", "{\"a\":}"})
    EXPECT_FALSE(readJsonObject(text)) << text;
  // The throwing form reports syntax errors as the library does, position included.
  try {
    readJsonOrThrow("{\"a\": tru}");
    ADD_FAILURE() << "no exception";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(101, e.id);
    EXPECT_NE(std::string::npos, std::string(e.what()).find("line 1, column")) << e.what();
  }
}

TEST(PrivateFile, RemovesOnlyStaleTemporariesOfThatFile) {
  char tmpl[] = "/tmp/ombrel-common-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto file = dir / "settings.json";
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "{"; };
  const std::string stale = "settings.json.tmp-" + std::to_string(gone) + "-5";
  const std::string live = "settings.json.tmp-" + std::to_string(getpid()) + "-6";
  for (auto name : {stale, live, std::string("settings.json.tmp-x-1"), std::string("other.json.tmp-") + std::to_string(gone) + "-1"})
    touch(name);
  std::filesystem::create_symlink("/etc/passwd", dir / ("settings.json.tmp-" + std::to_string(gone) + "-7"));
  EXPECT_EQ(1u, removeStaleTemporaries(file));
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  EXPECT_EQ(4, std::distance(std::filesystem::directory_iterator(dir), {}));
  std::filesystem::remove_all(dir);
}
