#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "app/core/ipc/ipc.hpp"
#include "app/extensions/package_archive.hpp"
#include "app/extensions/runner.hpp"
#include "tests/support/child_process.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace fs = std::filesystem;

Answer call(Dispatcher& dispatcher, const std::string& command, Json arguments) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  dispatcher.dispatch({.command = command, .arguments = std::move(arguments), .window = "main", .raw = {}, .headers = {}},
                      [&answer](Answer a) { answer.set_value(std::move(a)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Answer::failure("no answer");
  return future.get();
}

// The pages' extension commands on a private extensions folder.
TEST(ExtensionCommands, ExampleListRunInstallAndEnable) {
  ombrel::testing::TempDir temp;
  fs::path folder = fs::path(temp.path()) / "extensions";
  ::setenv("OMBREL_EXTENSIONS_DIRECTORY", folder.c_str(), 1);
  ::setenv("OMBREL_TRANSPILE_CACHE", (fs::path(temp.path()) / "cache").c_str(), 1);
  extensions::runner::set_host_executable(std::string(OMBREL_BIN_DIR) + "/ombrel-desktop");
  Dispatcher dispatcher({}, appCommands());

  EXPECT_EQ(R"({"extensions":[],"errors":[]})", call(dispatcher, "extension_list", Json::object()).value.dump());
  EXPECT_TRUE(call(dispatcher, "extension_create_example", Json::object()).ok);
  auto again = call(dispatcher, "extension_create_example", Json::object());
  EXPECT_FALSE(again.ok);
  EXPECT_EQ("The quest-appearance example folder already exists.", again.value);
  EXPECT_EQ(R"({"extensions":[{"id":"quest-appearance","name":"Quest Appearance","commands":[)"
            R"({"id":"status","title":"Show Quest status"},{"id":"theme","title":"Set Tokyo Night theme"}],)"
            R"("enabled":true,"wispr_flow":false,"window_layouts":false,"quest_appearance":false}],"errors":[]})",
            call(dispatcher, "extension_list", Json::object()).value.dump());

  // Without a service connection the module says so, inside a finished run.
  auto run = call(dispatcher, "extension_run", {{"extension", "quest-appearance"}, {"command", "status"}});
  ASSERT_TRUE(run.ok) << run.value;
  EXPECT_EQ(false, run.value["ok"]);
  EXPECT_EQ("exit status: 1", run.value["status"]);
  EXPECT_NE(std::string::npos, run.value["output"].get<std::string>().find("Quest settings are unavailable in this mode."));
  auto gone = call(dispatcher, "extension_run", {{"extension", "quest-appearance"}, {"command", "gone"}});
  EXPECT_EQ("This extension command no longer exists. Refresh the list.", gone.value);

  // A package: refused with another digest, installed with its own, then disabled.
  fs::path src = fs::path(temp.path()) / "src";
  fs::create_directories(src);
  std::ofstream(src / "package.json")
      << R"({"name":"tools","publisher":"acme","version":"1.0.0","main":"main.js","engines":{"ombrel":"^0.1"},)"
         R"("contributes":{"commands":[{"command":"hello","title":"Hello"}]}})";
  std::ofstream(src / "main.js") << "exports.activate = () => {};";
  fs::path package = fs::path(temp.path()) / "tools.ombrelx";
  ASSERT_TRUE(extensions::package::write_package(src, package));
  auto changed = call(dispatcher, "extension_install", {{"path", package.string()}, {"sha256", std::string(64, '0')}});
  EXPECT_EQ("The package changed after it was reviewed. Choose it again.", changed.value);
  auto digest = extensions::package::read_package(package)->sha256;
  EXPECT_TRUE(call(dispatcher, "extension_install", {{"path", package.string()}, {"sha256", digest}}).ok);
  EXPECT_TRUE(call(dispatcher, "extension_set_enabled", {{"id", "acme.tools"}, {"enabled", false}}).ok);
  EXPECT_TRUE(fs::exists(folder / ".disabled" / "acme.tools" / "main.js"));
  EXPECT_EQ("Invalid extension ID.", call(dispatcher, "extension_set_enabled", {{"id", "Acme"}, {"enabled", true}}).value);
  ::unsetenv("OMBREL_EXTENSIONS_DIRECTORY");
}

}  // namespace
}  // namespace ombrel_desktop::ipc
