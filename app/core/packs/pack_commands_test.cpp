// The pages' pack and catalog commands in the app's command table: picking
// files and folders, argument checks, and the answers without a manager.
#include "app/core/packs/pack_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace ombrel_desktop::ipc {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::eventually;
using ombrel::testing::TempDir;

const Command& command(const std::vector<Command>& table, const std::string& name) {
  for (const auto& c : table)
    if (c.name == name) return c;
  throw std::runtime_error("no command " + name);
}

class PackCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    packs::Settings settings;
    settings.cache = fs::path(dir.path()) / "cache";
    settings.links_file = fs::path(dir.path()) / "linked-packs.json";
    settings.tick = std::chrono::milliseconds(50);
    helpers.packs = packs::Manager::start(settings, nullptr, nullptr);
  }
  void TearDown() override {
    picker::install_chooser(nullptr);
    if (!helpers.packs) return;
    helpers.packs->stop();
    eventually([&] { return helpers.packs->workers() == 0; });
  }
  Answer run(const std::string& name, Json arguments) {
    const auto& c = command(table, name);
    Call call;
    call.command = name;
    call.arguments = std::move(arguments);
    auto args = takeArguments(c, call);
    if (auto* error = std::get_if<std::string>(&args)) return Answer::failure(*error);
    return c.body(std::get<Args>(args), helpers);
  }
  TempDir dir;
  macos::Helpers helpers;
  std::vector<Command> table = appCommands();
};

TEST_F(PackCommands, PickingAddsFilesOrLinksAFolder) {
  std::vector<int> modes;
  std::vector<fs::path> answer;
  picker::install_chooser([&](int mode) -> std::variant<std::vector<fs::path>, std::string> {
    modes.push_back(mode);
    return answer;
  });
  // Cancelled: nothing is linked.
  auto cancelled = run("pack_pick", {{"folder", true}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(0, cancelled.value);
  EXPECT_TRUE(helpers.packs->view().links.empty());

  answer = {fs::path(dir.path()) / "a.jpg", fs::path(dir.path()) / "b.png", fs::path(dir.path()) / "c.glb"};
  auto three = run("pack_pick", {{"folder", false}});
  EXPECT_EQ(3, three.value);
  auto jobs = helpers.packs->view().jobs;
  ASSERT_EQ(3u, jobs.size());
  EXPECT_EQ("b.png", jobs[1].source);

  fs::create_directories(fs::path(dir.path()) / "Forest");
  answer = {fs::path(dir.path()) / "Forest", fs::path(dir.path()) / "ignored"};
  EXPECT_EQ(2, run("pack_pick", {{"folder", true}}).value);
  ASSERT_EQ(1u, helpers.packs->view().links.size());
  EXPECT_EQ("Forest", helpers.packs->view().links[0].name);
  answer = {fs::path(dir.path()) / "a.jpg"};
  auto file = run("pack_pick", {{"folder", true}});
  EXPECT_FALSE(file.ok);
  EXPECT_EQ((fs::path(dir.path()) / "a.jpg").string() + " isn't a folder. Link a pack folder (one with a manifest.json).",
            file.value);
  EXPECT_EQ((std::vector<int>{1, 0, 1, 1}), modes);

  picker::install_chooser([](int) -> std::variant<std::vector<fs::path>, std::string> { return std::string("The panel broke."); });
  EXPECT_EQ(Json("The panel broke."), run("pack_pick", {{"folder", false}}).value);
}

TEST_F(PackCommands, IdsMustBeUnsignedIntegers) {
  for (Json bad : {Json(-1), Json(1.5), Json("1")}) {
    auto answer = run("pack_dismiss", {{"id", bad}});
    EXPECT_FALSE(answer.ok) << bad;
  }
  EXPECT_TRUE(run("pack_dismiss", {{"id", 12345}}).ok);
  EXPECT_EQ(Json("That install link is gone. Open it from the catalog again."),
            run("pack_accept_offer", {{"id", 7}}).value);
}

TEST_F(PackCommands, TheViewAndTheCatalogAnswers) {
  auto view = run("packs", Json::object());
  ASSERT_TRUE(view.ok);
  // Keys in the record's order; this manager was given no builder.
  EXPECT_EQ(R"({"jobs":[],"links":[],"offers":[],"notice":null,"builder_error":")" + std::string(packs::kBuilderMissing) +
                R"(","connected":false})",
            view.value.dump());
  EXPECT_EQ(false, run("catalog_local_available", Json::object()).value);
  EXPECT_EQ(Json("The local catalog is available in local builds of Ombrel Desktop."),
            run("catalog_list", {{"local", true}}).value);
  EXPECT_EQ(Json("The local catalog is available in local builds of Ombrel Desktop."),
            run("catalog_offer", {{"local", true}, {"path", "packs/a.ombrel"}, {"sha256", std::string(64, 'a')},
                                  {"name", "A"}, {"bytes", nullptr}})
                .value);
  helpers.packs.reset();
  EXPECT_EQ(Json("Packs aren't available in this mode."), run("packs", Json::object()).value);
}

}  // namespace
}  // namespace ombrel_desktop::ipc
