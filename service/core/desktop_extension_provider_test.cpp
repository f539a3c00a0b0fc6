// What the service reads of the desktop app's installed extensions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "service/core/desktop_extension_provider.hpp"
#include "tests/support/child_process.hpp"

using namespace ombrel::service;
namespace fs = std::filesystem;

namespace {

void extension(const fs::path& folder, const std::string& name, const std::string& manifest) {
  fs::create_directories(folder / name);
  std::ofstream(folder / name / "package.json") << manifest;
}

}  // namespace

TEST(DesktopExtensionProvider, SpeechRecognizersAndWindowDropProviders) {
  ombrel::testing::TempDir dir;
  fs::path folder = fs::path(dir.path()) / "extensions";
  EXPECT_FALSE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));  // no folder yet

  extension(folder, "mixed", R"({"contributes":{"speechRecognizers":["wispr-flow",3]}})");
  EXPECT_FALSE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));
  extension(folder, ".disabled", R"({"contributes":{"speechRecognizers":["wispr-flow"]}})");
  EXPECT_FALSE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));
  // A linked folder, or a linked manifest, does not count.
  extension(dir.path(), "outside", R"({"contributes":{"speechRecognizers":["wispr-flow"]}})");
  fs::create_directory_symlink(fs::path(dir.path()) / "outside", folder / "linked");
  fs::create_directories(folder / "linked-manifest");
  fs::create_symlink(fs::path(dir.path()) / "outside" / "package.json", folder / "linked-manifest" / "package.json");
  EXPECT_FALSE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));

  // A manifest of 65,537 bytes is not read; one of 65,536 is.
  std::string body = R"({"contributes":{"speechRecognizers":["wispr-flow"]},"pad":")";
  std::string big = body + std::string(65'537 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(65'537u, big.size());
  extension(folder, "big", big);
  EXPECT_FALSE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));
  extension(folder, "big", big.substr(0, 65'534) + "\"}");
  EXPECT_TRUE(DesktopExtensionProvider::providesSpeechRecognizer("wispr-flow", folder));

  extension(folder, "drops",
            R"({"contributes":{"windowDropProviders":[{"appBundleId":"com.stablyai.orca"},{"appBundleId":"org.chromium","kind":"browser-tab"}]}})");
  EXPECT_TRUE(DesktopExtensionProvider::handles("com.stablyai.orca", std::nullopt, folder));
  EXPECT_FALSE(DesktopExtensionProvider::handles("com.stablyai.orca", "browser-tab", folder));
  EXPECT_TRUE(DesktopExtensionProvider::handles("org.chromium", "browser-tab", folder));
  EXPECT_FALSE(DesktopExtensionProvider::handles("org.chromium", std::nullopt, folder));
}

TEST(DesktopExtensionProvider, FolderFromTheEnvironmentOnlyWhenAbsolute) {
  setenv("OMBREL_EXTENSIONS_DIRECTORY", "relative/extensions", 1);
  setenv("XDG_DATA_HOME", "/home/someone/.data", 1);
  EXPECT_EQ("/home/someone/.data/dev.brevant.ombrel.desktop.local/extensions", DesktopExtensionProvider::directory().string());
  setenv("OMBREL_EXTENSIONS_DIRECTORY", "/srv/extensions", 1);
  EXPECT_EQ("/srv/extensions", DesktopExtensionProvider::directory().string());
  // No desktop app beside the test program: nothing is started.
  EXPECT_EQ(std::nullopt, DesktopExtensionProvider::resolve("com.stablyai.orca", nlohmann::json::object()));
}
