// API keys in a real keyring (gnome-keyring on a private session bus started
// by dbus-run-session) and in the owner-only file fallback, read back the way
// other programs read them: secret-tool and the service's own key lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/keys/api_keys.hpp"
#include "common/private_file.hpp"
#include "service/assistant/ai_service.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::keychain {
namespace {

using ombrel::testing::ChildProcess;
using ombrel::testing::TempDir;
namespace fs = std::filesystem;

// Runs a program to its end with the test's environment; its standard output.
std::string run(const std::vector<std::string>& arguments, int* status = nullptr) {
  ChildProcess child({arguments, {}, false, {}});
  auto code = child.waitExit(std::chrono::seconds(20));
  if (status) *status = code.value_or(-1);
  return child.stdoutText();
}

std::string lookup(const std::string& account) {
  return run({"/usr/bin/secret-tool", "lookup", "service", "dev.brevant.ombrel", "account", account});
}

class Home {
 public:
  Home() {
    ::setenv("HOME", fs::path(dir.path()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (fs::path(dir.path()) / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", fs::path(dir.path()).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  TempDir dir;
};

class KeyringTest : public ::testing::Test {
 protected:
  Home home;
  std::unique_ptr<ChildProcess> session;

  void SetUp() override {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    const fs::path address = fs::path(home.dir.path()) / "bus-address";
    std::ofstream(fs::path(home.dir.path()) / "unlock") << "ombrel-test";
    session = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
         "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address.string() + ".new' && mv '" + address.string() +
             ".new' '" + address.string() + "' && exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" +
             (fs::path(home.dir.path()) / "unlock").string() + "'"},
        {},
        false,
        {}});
    ASSERT_TRUE(ombrel::testing::eventually([&] { return fs::exists(address); }, std::chrono::seconds(10)));
    std::string text;
    ASSERT_FALSE(ombrel::readFile(address, text));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    // Wait until our keyring owns its name, asking the bus rather than the
    // name itself, which would have the bus start a keyring of its own.
    ASSERT_TRUE(ombrel::testing::eventually(
        [&] {
          return run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                     .find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(15)));
  }
  void TearDown() override {
    session.reset();  // ends the bus, and with it the keyring
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST_F(KeyringTest, KeysAreStoredUpdatedAndRemovedInTheKeyring) {
  EXPECT_FALSE(set_api_key("anthropic", "  sk-ant-first\t\n"));
  EXPECT_EQ(lookup("anthropic-api-key"), "sk-ant-first");
  EXPECT_EQ(ombrel::service::AiService::key("anthropic-api-key", "OMBREL_TEST_UNSET_KEY"), "sk-ant-first");

  // A second key replaces the first in place.
  EXPECT_FALSE(set_api_key("anthropic", "sk-ant-second"));
  EXPECT_EQ(lookup("anthropic-api-key"), "sk-ant-second");
  EXPECT_EQ(run({"/usr/bin/secret-tool", "search", "--all", "service", "dev.brevant.ombrel"}).find("sk-ant-first"),
            std::string::npos);

  // Refused keys leave the stored one alone.
  for (const char* bad : {"sk ant", "   ", "", "sk\u00a0ant", "a\u2003b"}) {
    EXPECT_EQ(set_api_key("anthropic", bad), "The key must be one word with no spaces.") << bad;
    EXPECT_EQ(lookup("anthropic-api-key"), "sk-ant-second") << bad;
  }
  EXPECT_EQ(set_api_key("mistral", "k"), "Unknown AI provider mistral.");
  EXPECT_EQ(delete_api_key("mistral"), "Unknown AI provider mistral.");

  EXPECT_FALSE(set_api_key("gemini", "\u3000gm-key\u3000"));
  std::vector<std::pair<std::string, bool>> expected = {
      {"anthropic", true}, {"openai", false}, {"gemini", true}, {"elevenlabs", false}};
  EXPECT_EQ(key_presence(), expected);
  EXPECT_EQ(lookup("gemini-api-key"), "gm-key");

  EXPECT_FALSE(delete_api_key("anthropic"));
  EXPECT_EQ(lookup("anthropic-api-key"), "");
  EXPECT_FALSE(item_exists("dev.brevant.ombrel", "anthropic-api-key"));
  EXPECT_FALSE(delete_api_key("anthropic")) << "removing a missing key succeeds";
  EXPECT_FALSE(fs::exists(fs::path(home.dir.path()) / ".config/ombrel/anthropic-api-key")) << "nothing went to the file";
}

TEST(KeyFileFallbackTest, WithoutASecretServiceTheKeyGoesToAnOwnerOnlyFile) {
  Home home;  // no session bus at all
  const fs::path file = fs::path(home.dir.path()) / ".config/ombrel/openai-api-key";
  EXPECT_FALSE(set_api_key("openai", " sk-file-key "));
  std::string content;
  ASSERT_FALSE(ombrel::readFile(file, content));
  EXPECT_EQ(content, "sk-file-key");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ombrel::service::AiService::key("openai-api-key", "OMBREL_TEST_UNSET_KEY"), "sk-file-key");
  EXPECT_TRUE(item_exists("dev.brevant.ombrel", "openai-api-key"));

  EXPECT_EQ(set_api_key("openai", "two words"), "The key must be one word with no spaces.");
  ASSERT_FALSE(ombrel::readFile(file, content));
  EXPECT_EQ(content, "sk-file-key");

  EXPECT_FALSE(delete_api_key("openai"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(item_exists("dev.brevant.ombrel", "openai-api-key"));
}

// A session bus that is named but does not answer has no keyring: the key
// goes to the file as with no bus at all.
TEST(KeyFileFallbackTest, ABusThatDoesNotAnswerCountsAsNoKeyring) {
  Home home;
  const std::string address = "unix:path=" + home.dir.path() + "/no-bus-here";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const fs::path file = fs::path(home.dir.path()) / ".config/ombrel/gemini-api-key";
  EXPECT_EQ(set_api_key("gemini", "sk-gem"), std::nullopt);
  std::string content;
  ASSERT_FALSE(ombrel::readFile(file, content));
  EXPECT_EQ(content, "sk-gem");
  EXPECT_TRUE(item_exists("dev.brevant.ombrel", "gemini-api-key"));
  EXPECT_EQ(delete_api_key("gemini"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace ombrel_desktop::keychain
