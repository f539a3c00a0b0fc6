#include <gtest/gtest.h>

#include "app/core/supervisor/app_log.hpp"

namespace ombrel_desktop::service {
namespace {

TEST(AppLog, SequenceNumbersStartAtOneAndTheRingKeepsTheNewest2000) {
  Log log;
  log.push("ombrel-desktop-service", "stdout", "first");
  auto lines = log.since(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].seq, 1u);
  EXPECT_EQ(lines[0].toJson().dump(), R"({"seq":1,"source":"ombrel-desktop-service","stream":"stdout","text":"first"})");

  for (int i = 2; i <= 2001; ++i) log.push("ombrel-streamer", "stderr", "line " + std::to_string(i));
  lines = log.since(0);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().seq, 2u);
  EXPECT_EQ(lines.back().seq, 2001u);
  EXPECT_EQ(lines.back().text, "line 2001");
}

TEST(AppLog, SinceCopiesOnlyNewerLines) {
  Log log;
  for (int i = 1; i <= 2100; ++i) log.push("s", "app", std::to_string(i));
  struct Case {
    uint64_t since;
    std::size_t count;
    uint64_t first;
  };
  for (Case c : {Case{0, 2000, 101}, Case{50, 2000, 101}, Case{100, 2000, 101}, Case{101, 1999, 102},
                 Case{2099, 1, 2100}, Case{2100, 0, 0}, Case{99999, 0, 0}}) {
    auto lines = log.since(c.since);
    EXPECT_EQ(lines.size(), c.count) << "since " << c.since;
    if (!lines.empty()) {
      EXPECT_EQ(lines.front().seq, c.first) << "since " << c.since;
      EXPECT_EQ(lines.front().text, std::to_string(c.first));
    }
  }
}

}  // namespace
}  // namespace ombrel_desktop::service
