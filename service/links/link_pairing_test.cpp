/*
 * Tests the pairing window, the reply bytes, the host choice and the name cleaning against real
 * files in a scratch directory. Most tests write a window file, then either call check directly
 * with a fixed time or send a JSON body through pairHeadset, and look at the outcome, the file
 * left behind and the captured log. Since a match deletes the file, a test that pairs repeatedly
 * writes it anew each time.
 */
#include "service/links/link_pairing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/private_file.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/stderr_capture.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace ombrel::links;
using ombrel::testing::StderrCapture;
using ombrel::testing::ScratchDir;
using Outcome = PairingWindow::Outcome;
using tcp = boost::asio::ip::tcp;

namespace {

// Passed to check in place of the clock. pairHeadset reads the real clock instead, so the windows
// tested through it expire at 4e9, in the year 2096.
constexpr double now = 1'800'000'000.0;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1); }
  void writeWindow(const nlohmann::json& object) {
    std::ofstream out(window.url, std::ios::trunc);
    out << object.dump();
  }
  // Takes raw text, for contents that writeWindow could not produce because they are not valid
  // JSON.
  void writeWindowText(const std::string& text) {
    std::ofstream out(window.url, std::ios::trunc);
    out << text;
  }
  // parse throws on text that is not JSON, so this suits only moments when the window should still
  // be there.
  nlohmann::json readWindow() {
    std::string text;
    ombrel::readFile(window.url, text);
    return nlohmann::json::parse(text);
  }
  // The span borrows body's bytes, which live until the call returns. Without local, the host
  // comes from the fallback in pairHeadset.
  std::optional<PairingAnswer> pair(const std::string& body, std::optional<tcp::endpoint> local = std::nullopt) {
    return pairHeadset(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), local, window,
                       identity(), 7274);
  }
  // Loaded on first use and kept, so the fingerprint a test compares belongs to the same identity
  // that built the reply.
  const LinkIdentity& identity() {
    if (!identity_) identity_ = LinkIdentity::load(temp.path());
    return *identity_;
  }
  // Must stay declared before window, whose initializer calls temp.path(); members are initialized
  // in declaration order.
  ScratchDir temp;
  PairingWindow window = PairingWindow::inDirectory(temp.path());
  std::optional<LinkIdentity> identity_;
};

TEST_F(PairingTest, CorrectCodeConsumesTheWindow) {
  writeWindow({{"code", "4821"}, {"expires", now + 300}});
  EXPECT_EQ(window.check("4821", now), Outcome::accepted);
  EXPECT_FALSE(fs::exists(window.url));
  EXPECT_EQ(window.check("4821", now), Outcome::closed) << "a second headset with the same code";
}

// The fifth wrong code is still answered with wrong although it deletes the file. Only the check
// after it reports closed, even for the right code.
TEST_F(PairingTest, WrongCodesCountUpAndTheFifthClosesTheWindow) {
  StderrCapture log;
  writeWindow({{"code", "4821"}, {"expires", now + 300}, {"attempts", 0}, {"label", "kept"}});
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(window.check("1111", now), Outcome::wrong);
    auto stored = readWindow();
    EXPECT_EQ(stored["attempts"], attempt);
    EXPECT_EQ(stored["label"], "kept") << "keys the service does not read survive a rewrite";
    struct stat info {};
    ::stat(window.url.c_str(), &info);
    // The mask strips the file type bits. writeWindow asks for no particular mode, so this looks
    // at what the service's rewrite leaves: read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(window.check("1111", now), Outcome::wrong);
  EXPECT_FALSE(fs::exists(window.url));
  // The leading bracket and the trailing newline pin the message as the whole end of its log line.
  EXPECT_NE(log.text().find("] pairing window closed after 5 wrong codes\n"), std::string::npos) << log.text();
  EXPECT_EQ(window.check("4821", now), Outcome::closed);
}

TEST_F(PairingTest, WindowFileCases) {
  StderrCapture log;
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    std::string code;
    Outcome expected;
    // A closed outcome leaves an existing file untouched and a first wrong code rewrites it; of
    // the rows with a file, only the accepted one loses it.
    bool fileStays;
  };
  // Gives "1800000300.000000", which JSON reads as a floating-point number; the integer 1000 in
  // the expired row covers the other kind.
  auto exp = std::to_string(now + 300);
  std::vector<Case> cases = {
      {"no file", "", "1", Outcome::closed, false},
      {"not JSON", "{code", "1", Outcome::closed, true},
      {"not an object", "[1,2]", "1", Outcome::closed, true},
      {"no code", R"({"expires":)" + exp + "}", "1", Outcome::closed, true},
      {"expires as a string", R"({"code":"1","expires":")" + exp + R"("})", "1", Outcome::closed, true},
      {"expired", R"({"code":"1","expires":1000})", "1", Outcome::closed, true},
      {"expires exactly now", R"({"code":"1","expires":)" + std::to_string(now) + "}", "1", Outcome::closed, true},
      {"empty stored code never matches", R"({"code":"","expires":)" + exp + "}", "", Outcome::wrong, true},
      {"no trimming", R"({"code":"4821","expires":)" + exp + "}", "4821 ", Outcome::wrong, true},
      {"longer stored code", R"({"code":"48210","expires":)" + exp + "}", "4821", Outcome::wrong, true},
      {"fractional expiry", R"({"code":"x","expires":)" + std::to_string(now + 0.5) + "}", "x", Outcome::accepted, false},
  };
  for (auto& c : cases) {
    std::error_code ignored;
    // Clears what the row before left, so a row with empty text really runs without a window.
    fs::remove(window.url, ignored);
    if (!c.file.empty()) writeWindowText(c.file);
    EXPECT_EQ(window.check(c.code, now), c.expected) << c.name;
    EXPECT_EQ(fs::exists(window.url), c.fileStays) << c.name;
  }
  // Attempts written by someone else: 7 → the next wrong code closes with 8.
  writeWindow({{"code", "4821"}, {"expires", now + 300}, {"attempts", 7}});
  EXPECT_EQ(window.check("0000", now), Outcome::wrong);
  EXPECT_FALSE(fs::exists(window.url));
  EXPECT_NE(log.text().find("pairing window closed after 8 wrong codes"), std::string::npos);
  // Attempts that are not a number count as 0.
  writeWindow({{"code", "4821"}, {"expires", now + 300}, {"attempts", "lots"}});
  EXPECT_EQ(window.check("0000", now), Outcome::wrong);
  // The text "lots" is replaced by a number: 0 + 1.
  EXPECT_EQ(readWindow()["attempts"], 1);
}

TEST_F(PairingTest, ReplyLayout) {
  auto reply = pairingReply("OMPE", "hi");
  EXPECT_EQ(reply, (std::vector<uint8_t>{'O', 'M', 'P', 'E', 2, 0, 'h', 'i'}));
  auto longReply = pairingReply("OMPK", std::string(70000, 'a'));
  // Four magic bytes, two length bytes and the text cut from 70000 to 65535 bytes, whose length is
  // 0xffff.
  ASSERT_EQ(longReply.size(), 6u + 65535u);
  EXPECT_EQ(longReply[4], 0xff);
  EXPECT_EQ(longReply[5], 0xff);
}

TEST_F(PairingTest, AnswersByOutcome) {
  EXPECT_FALSE(pair("not json"));
  EXPECT_FALSE(pair("[]"));
  EXPECT_FALSE(pair(R"({"name":"x"})"));
  EXPECT_FALSE(pair(R"({"code":12})"));

  // No window has been written yet, so even a well-formed request is answered with closed.
  auto closed = pair(R"({"code":"1"})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reply, pairingReply("OMPE", closedWindowMessage));
  EXPECT_EQ(closed->delay, 0);

  writeWindow({{"code", "4821"}, {"expires", 4e9}});
  auto wrong = pair(R"({"code":"1"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->reply, pairingReply("OMPE", wrongCodeMessage));
  EXPECT_EQ(wrong->delay, 1.0);

  StderrCapture log;
  // Uses the window that the wrong code above left open with one attempt counted; a single miss
  // does not spoil the right code.
  auto accepted = pair(R"({"code":"4821","name":"Quest of Ann"})", tcp::endpoint(boost::asio::ip::make_address("192.168.7.20"), 7274));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->delay, 0);
  // Skips the four magic bytes and the two length bytes to reach the configuration text.
  std::string text(accepted->reply.begin() + 6, accepted->reply.end());
  EXPECT_EQ(std::string(accepted->reply.begin(), accepted->reply.begin() + 4), "OMPK");
  auto configuration = ombrel::testing::LinkConfiguration::parse(text);
  EXPECT_EQ(configuration.host, "192.168.7.20");
  EXPECT_EQ(configuration.port, 7274);
  EXPECT_EQ(configuration.fingerprint, identity().fingerprint);
  EXPECT_NE(log.text().find("] paired headset \"Quest of Ann\"\n"), std::string::npos) << log.text();
}

TEST_F(PairingTest, PreferredHostFromTheArrivalAddress) {
  auto locals = ombrel::links::localIPv4Addresses();
  // Mirrors the choice in pairHeadset. It stays empty when the machine has no local IPv4 address,
  // and the test then asks only for some non-empty host name.
  std::string fallback = locals.empty() ? "" : locals.front();
  struct Case {
    std::optional<tcp::endpoint> local;
    std::string expected;  // empty: the first local address or the host name
  };
  using boost::asio::ip::make_address;
  // The mapped address yields the IPv4 inside it, loopback is kept as it is, and a plain IPv6
  // address falls back just like a missing endpoint.
  std::vector<Case> cases = {
      {tcp::endpoint(make_address("10.0.0.9"), 1), "10.0.0.9"},
      {tcp::endpoint(make_address("::ffff:10.0.0.9"), 1), "10.0.0.9"},
      {tcp::endpoint(make_address("127.0.0.1"), 1), "127.0.0.1"},
      {tcp::endpoint(make_address("fd00::2"), 1), fallback},
      {std::nullopt, fallback},
  };
  for (auto& c : cases) {
    // Written for each row, because the accepted pairing of the row before deleted the file.
    writeWindow({{"code", "c"}, {"expires", 4e9}});
    auto answer = pair(R"({"code":"c"})", c.local);
    ASSERT_TRUE(answer);
    auto configuration = ombrel::testing::LinkConfiguration::parse(std::string(answer->reply.begin() + 6, answer->reply.end()));
    if (c.expected.empty()) {
      EXPECT_FALSE(configuration.host.empty());
    } else {
      EXPECT_EQ(configuration.host, c.expected);
    }
  }
}

TEST(HeadsetName, ControlCharactersRemovedAndLengthCut) {
  EXPECT_EQ(sanitizedHeadsetName("Ann\aQuest"), "AnnQuest");
  // U+200B, the zero-width space, is a format character, so it goes by the other of the two
  // removed categories than the newline.
  EXPECT_EQ(sanitizedHeadsetName("Ann\nQuest\u200b!"), "AnnQuest!");
  EXPECT_EQ(sanitizedHeadsetName(std::string(100, 'q')), std::string(64, 'q'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";  // é, two bytes each
  // 70 characters make 140 bytes; the 64 kept take 2 bytes each, hence 128.
  EXPECT_EQ(sanitizedHeadsetName(wide), wide.substr(0, 128)) << "cut by scalars, not bytes";
}

TEST_F(PairingTest, NameLoggedCleanOrAsHeadset) {
  StderrCapture log;
  writeWindow({{"code", "c"}, {"expires", 4e9}});
  ASSERT_TRUE(pair(R"({"code":"c"})"));
  writeWindow({{"code", "c"}, {"expires", 4e9}});
  // In a raw string the escape reaches the JSON parser as written, which turns it into the control
  // character that the cleaning removes.
  ASSERT_TRUE(pair(R"({"code":"c","name":"two\u0007words"})"));
  writeWindow({{"code", "c"}, {"expires", 4e9}});
  ASSERT_TRUE(pair(R"({"code":"c","name":5})"));
  auto text = log.text();
  // Two, from the request without a name and the one whose name is the number 5.
  EXPECT_EQ(log.count("paired headset \"headset\"\n"), 2u) << text;
  EXPECT_EQ(log.count("paired headset \"twowords\"\n"), 1u) << text;
}

}  // namespace
