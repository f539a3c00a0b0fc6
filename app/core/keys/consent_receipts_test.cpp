// Consent receipts: what counts as consent, granting, withdrawing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/keys/consent_receipts.hpp"
#include "common/private_file.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::ai_sharing {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::TempDir;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConsentReceiptTest, OnlyANonZeroDecimalTimeIsConsent) {
  TempDir dir;
  struct Case {
    const char* content;
    bool valid;
  } cases[] = {
      {"1765900000", true},       {" 1765900000\n", true}, {"+42", true},  {"007", true},
      {"0", false},               {"000", false},          {"", false},    {"  \n", false},
      {"yes", false},             {"-5", false},           {"12a", false}, {"1 2", false},
      {"++1", false},             {"+", false},            {"1.5", false}, {"99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    std::ofstream(fs::path(dir.path()) / "receipt", std::ios::trunc) << c.content;
    EXPECT_EQ(read_receipt(fs::path(dir.path()) / "receipt"), c.valid) << "'" << c.content << "'";
  }
  EXPECT_FALSE(read_receipt(fs::path(dir.path()) / "missing"));
  fs::create_directory(fs::path(dir.path()) / "folder");
  EXPECT_FALSE(read_receipt(fs::path(dir.path()) / "folder"));
}

TEST(ConsentReceiptTest, GrantingWritesAnOwnerOnlyTimeAndWithdrawingMovesItAside) {
  TempDir dir;
  const fs::path link = fs::path(dir.path()) / "link";  // created on the first grant
  ASSERT_FALSE(set(link, "claude", true));
  const fs::path receipt = link / "ai-sharing-v1-claude";
  std::string content;
  ASSERT_FALSE(ombrel::readFile(receipt, content));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(std::stoll(content), now, 5);
  EXPECT_EQ(content.find('\n'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(receipt.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second grant replaces the receipt; no temporary file stays.
  std::ofstream(receipt, std::ios::trunc) << "1";
  ASSERT_FALSE(set(link, "claude", true));
  ASSERT_FALSE(ombrel::readFile(receipt, content));
  EXPECT_GT(std::stoll(content), 1);
  EXPECT_EQ(names(link), std::vector<std::string>{"ai-sharing-v1-claude"});

  auto listed = consents(link, {"claude", "openai", "gemini"});
  std::vector<std::pair<std::string, bool>> expected = {{"claude", true}, {"openai", false}, {"gemini", false}};
  EXPECT_EQ(listed, expected);

  ASSERT_FALSE(set(link, "claude", false));
  EXPECT_FALSE(read_receipt(receipt));
  auto after = names(link);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rfind("ai-sharing-v1-claude.revoked-", 0), 0u) << after[0];
  EXPECT_FALSE(set(link, "claude", false)) << "withdrawing twice succeeds";
  EXPECT_EQ(names(link), after) << "and changes nothing";

  EXPECT_EQ(set(link, "elevenlabs", true), "Unknown AI provider");
  EXPECT_EQ(set(link, "Claude", false), "Unknown AI provider");

  ASSERT_FALSE(write_receipt(link / kWisprReceipt, true));
  EXPECT_TRUE(read_receipt(link / kWisprReceipt));
}

TEST(ConsentReceiptTest, AFailedGrantLeavesThePreviousReceipt) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  ASSERT_FALSE(set(fs::path(dir.path()), "openai", true));
  std::string before;
  ASSERT_FALSE(ombrel::readFile(fs::path(dir.path()) / "ai-sharing-v1-openai", before));
  fs::permissions(fs::path(dir.path()), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(set(fs::path(dir.path()), "openai", true).has_value());
  EXPECT_TRUE(set(fs::path(dir.path()), "openai", false).has_value());
  fs::permissions(fs::path(dir.path()), fs::perms::owner_all);
  std::string after;
  ASSERT_FALSE(ombrel::readFile(fs::path(dir.path()) / "ai-sharing-v1-openai", after));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace ombrel_desktop::ai_sharing
