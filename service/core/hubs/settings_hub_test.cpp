// The headset settings hub between headsets and the desktop app, and its file.
#include <sys/stat.h>

#include <fstream>

#include "common/private_file.hpp"
#include "tests/support/service_hub_server.hpp"
#include "service/core/hubs/settings_hub.hpp"

using namespace ombrel::service;
using namespace ombrel::service::testing;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST_F(HubServer, EditsWaitForTheHeadsetAndReachItFirst) {
  auto appPeer = app();
  appPeer->send(Kind::settingsSet, 7, R"({"values":{"theme":"dark","wit_ai_token":"secret","speech_recognizer":"quest-builtin"}})");
  auto snapshot = appPeer->nextOf(Kind::settingsState);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(R"({"connected":false,"pending":{"speech_recognizer":"quest-local","theme":"dark"}})", text(*snapshot));
  auto result = appPeer->next();
  ASSERT_TRUE(result);
  EXPECT_EQ(rawValue(Kind::settingsSetResult), result->kind);
  EXPECT_EQ(7u, result->id);
  EXPECT_TRUE(result->body.empty());
  // Id 0 asks for no acknowledgement; later edits merge key by key.
  appPeer->send(Kind::settingsSet, 0, R"({"values":{"theme":"light","volume":3}})");
  EXPECT_EQ(R"({"connected":false,"pending":{"speech_recognizer":"quest-local","theme":"light","volume":3}})",
            text(*appPeer->nextOf(Kind::settingsState)));
  EXPECT_TRUE(appPeer->quiet(200ms));

  // The file is owner-only and holds the pending edits; no token is ever stored.
  struct stat info {};
  ASSERT_EQ(0, stat(settingsFile.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(R"({"pending":{"speech_recognizer":"quest-local","theme":"light","volume":3}})", readText(settingsFile));

  auto headsetPeer = headset();
  headsetPeer->send(Kind::settingsState, 0, R"({"theme":"blue","connected":"no","pending":1})");
  auto edits = headsetPeer->nextOf(Kind::settingsSet);
  ASSERT_TRUE(edits);
  EXPECT_EQ(0u, edits->id);
  EXPECT_EQ(R"({"values":{"speech_recognizer":"quest-local","theme":"light","volume":3}})", text(*edits));
  auto after = appPeer->nextOf(Kind::settingsState);
  ASSERT_TRUE(after);
  EXPECT_EQ(R"({"connected":true,"pending":{},"theme":"blue"})", text(*after));
  EXPECT_EQ(R"({"pending":{},"state":{"connected":"no","pending":1,"theme":"blue"}})", readText(settingsFile));

  // With a headset there, edits go straight to it and nothing is stored.
  appPeer->send(Kind::settingsSet, 8, R"({"values":{"theme":"red"}})");
  EXPECT_EQ(R"({"values":{"theme":"red"}})", text(*headsetPeer->nextOf(Kind::settingsSet)));
  EXPECT_EQ(8u, appPeer->nextOf(Kind::settingsSetResult)->id);
  // An edit of only the token is empty: success, nothing sent.
  appPeer->send(Kind::settingsSet, 9, R"({"values":{"wit_ai_token":"x"}})");
  EXPECT_EQ(9u, appPeer->nextOf(Kind::settingsSetResult)->id);
  EXPECT_TRUE(headsetPeer->quiet(200ms));

  // The last headset leaves: the app is told, with the last settings kept.
  headsetPeer->close();
  auto gone = appPeer->nextOf(Kind::settingsState);
  ASSERT_TRUE(gone);
  EXPECT_EQ(R"({"connected":false,"pending":{},"theme":"blue"})", text(*gone));
}

TEST_F(HubServer, OnlyTheAppEditsAndActions) {
  auto headsetPeer = headset();
  headsetPeer->send(Kind::settingsSet, 5, R"({"values":{"theme":"x"}})");
  auto refused = headsetPeer->nextOf(Kind::error);
  ASSERT_TRUE(refused);
  EXPECT_EQ(5u, refused->id);
  EXPECT_EQ("Only Ombrel Desktop can change the Quest's settings", json(*refused)["message"]);
  EXPECT_FALSE(headsetPeer->nextOf(Kind::settingsSetResult, 200ms));
  headsetPeer->send(Kind::settingsAction, 6, R"({"action":"recenter"})");
  auto actionRefused = headsetPeer->nextOf(Kind::error);
  ASSERT_TRUE(actionRefused);
  EXPECT_EQ(0u, actionRefused->id);
  EXPECT_EQ("Only Ombrel Desktop can run Quest actions", json(*actionRefused)["message"]);

  auto appPeer = app();
  appPeer->send(Kind::settingsAction, 6, R"({"action":"recenter"})");
  auto none = appPeer->nextOf(Kind::error);
  ASSERT_TRUE(none);
  EXPECT_EQ(0u, none->id);
  EXPECT_EQ("Connect the Quest to do this", json(*none)["message"]);
}

TEST_F(HubServer, ActionsGoToAllHeadsetsButPickingMediaToTheLatest) {
  auto appPeer = app();
  auto first = headset();
  auto second = headset();
  first->send(Kind::settingsState, 0, R"({"n":1})");
  appPeer->nextOf(Kind::settingsState);
  second->send(Kind::settingsState, 0, R"({"n":2})");
  appPeer->nextOf(Kind::settingsState);

  appPeer->send(Kind::settingsAction, 0, R"({"action":"recenter"})");
  EXPECT_EQ(R"({"action":"recenter"})", text(*first->nextOf(Kind::settingsAction)));
  EXPECT_EQ(R"({"action":"recenter"})", text(*second->nextOf(Kind::settingsAction)));
  appPeer->send(Kind::settingsAction, 0, R"({"action":"pick_background_media"})");
  EXPECT_TRUE(second->nextOf(Kind::settingsAction));
  EXPECT_FALSE(first->nextOf(Kind::settingsAction, 200ms));
  appPeer->send(Kind::settingsSet, 0, R"({"values":{"a":1}})");
  EXPECT_TRUE(first->nextOf(Kind::settingsSet));
  EXPECT_TRUE(second->nextOf(Kind::settingsSet));

  // The latest leaves: no snapshot (a headset remains), media goes to the other.
  second->close();
  EXPECT_FALSE(appPeer->nextOf(Kind::settingsState, 300ms));
  appPeer->send(Kind::settingsAction, 0, R"({"action":"pick_background_media"})");
  EXPECT_EQ(R"({"action":"pick_background_media"})", text(*first->nextOf(Kind::settingsAction)));
}

TEST(SettingsHubFile, LoadsFiltersAndCreatesItsFolder) {
  ombrel::testing::TempDir dir;
  std::string file = dir.path() + "/a/b/quest-settings.json";
  ASSERT_FALSE(ombrel::writePrivate(
      file, std::string(R"({"pending":{"wit_ai_token":"t","speech_recognizer":"quest-builtin","x":1},"state":{"y":2}})")));
  SettingsHub hub(file);
  EXPECT_EQ(R"({"connected":false,"pending":{"speech_recognizer":"quest-local","x":1},"y":2})", hub.snapshot().dump());

  for (const char* bad : {"not json", "[1]", R"({"pending":[1],"state":"s"})"}) {
    std::string other = dir.path() + "/bad.json";
    ASSERT_FALSE(ombrel::writePrivate(other, std::string(bad)));
    SettingsHub empty(other);
    EXPECT_EQ(R"({"connected":false,"pending":{}})", empty.snapshot().dump()) << bad;
  }
  setenv("OMBREL_SETTINGS_FILE", (dir.path() + "/env/quest.json").c_str(), 1);
  EXPECT_EQ(dir.path() + "/env/quest.json", SettingsHub::defaultFile().string());
}
