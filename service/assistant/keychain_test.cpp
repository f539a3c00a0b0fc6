// The keyring step of the API key lookup, against a gnome-keyring-daemon on a
// private session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "service/assistant/ai_service.hpp"
#include "tests/support/fake_terminal_server.hpp"

extern char** environ;

namespace ombrel::service {
namespace {

using testing::TempDir;

const SecretSchema* schema() {
  static const SecretSchema value = {
      "dev.brevant.ombrel.Password",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

pid_t spawnShell(const std::string& command) {
  pid_t pid = -1;
  std::string c = command;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), c.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  return pid;
}

class KeyringTest : public ::testing::Test {
 protected:
  TempDir dir;
  pid_t bus = -1;
  pid_t keyring = -1;
  std::string lastError;

  void SetUp() override {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::string address = "unix:path=" + (dir / "bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    bus = spawnShell("exec dbus-daemon --session --nofork --nopidfile --address=" + address + " >/dev/null 2>&1");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "bus"); }));
    std::ofstream(dir / "unlock") << "ombrel-test";
    keyring = spawnShell("exec gnome-keyring-daemon --foreground --unlock --components=secrets <" +
                         (dir / "unlock").string() + " >/dev/null 2>&1");
    // Wait for our daemon to own the name, so the bus does not start one of its own.
    bool owned = testing::eventually(
        [&] {
          GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          if (!connection) return false;
          GVariant* reply = g_dbus_connection_call_sync(
              connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
              nullptr, nullptr);
          gboolean has = FALSE;
          if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
          }
          g_object_unref(connection);
          return has == TRUE;
        },
        std::chrono::milliseconds(8000));
    if (!owned) GTEST_SKIP() << "the keyring daemon did not take its bus name";
    // Ready once an item can be stored.
    bool stored = testing::eventually(
        [&] {
          GError* error = nullptr;
          bool ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "probe", "x", nullptr, &error,
                                               "service", "probe", "account", "probe", nullptr);
          if (error) {
            lastError = error->message;
            g_error_free(error);
          }
          return ok;
        },
        std::chrono::milliseconds(8000));
    if (!stored) GTEST_SKIP() << "the keyring daemon did not come up: " << lastError;
  }
  void TearDown() override {
    for (pid_t pid : {keyring, bus})
      if (pid > 0) {
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
  }
  void store(const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Ombrel", secret.c_str(), nullptr,
                                           &error, "service", "dev.brevant.ombrel", "account", account.c_str(),
                                           nullptr));
  }
};

TEST_F(KeyringTest, KeyringWinsOverEnvironmentAndIsTrimmed) {
  ::setenv("ANTHROPIC_API_KEY", "sk-env", 1);
  EXPECT_EQ(AiService::key("anthropic-api-key", "ANTHROPIC_API_KEY"), "sk-env");
  store("anthropic-api-key", "sk-keyring\n");
  EXPECT_EQ(AiService::keychainKey("anthropic-api-key"), "sk-keyring");
  EXPECT_EQ(AiService::key("anthropic-api-key", "ANTHROPIC_API_KEY"), "sk-keyring");
  // Another account is not confused with it; blank items do not count.
  EXPECT_EQ(AiService::keychainKey("openai-api-key"), std::nullopt);
  store("gemini-api-key", "  \n");
  EXPECT_EQ(AiService::keychainKey("gemini-api-key"), std::nullopt);
}

}  // namespace
}  // namespace ombrel::service
