#include <gtest/gtest.h>

#include "terminal/multiplexer/resources.hpp"
#include "terminal/service/notification_inbox.hpp"

using namespace pelk_tmux;

TEST(Inbox, KeepsTheLatestHundred) {
  notifications::Inbox inbox;
  for (int i = 0; i < 101; ++i) inbox.push("6553f100", "term_x_1", "pane_x_1", "screen_x_1", {"T", std::to_string(i)});
  ASSERT_EQ(inbox.documents().size(), 100u);
  EXPECT_EQ(inbox.documents().front()["id"], "notification_6553f100_2");
  EXPECT_EQ(inbox.documents().front()["body"], "1");
  EXPECT_EQ(inbox.documents().back()["id"], "notification_6553f100_101");
  EXPECT_GT(inbox.documents().back()["created_at"].get<std::uint64_t>(), 1600000000000ull);
  model::Resources set;
  inbox.add_resources(set);
  auto list = set.list("notification");
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["id"], "notification_6553f100_2");
  EXPECT_EQ(list[0]["terminal_id"], "term_x_1");
}
