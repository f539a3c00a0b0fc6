#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/private_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "terminal/service/store.hpp"

using namespace pelk_tmux::store;
namespace fs = std::filesystem;

namespace {
using ombrel::testing::TempDir;
std::string read(const fs::path& p) {
  std::string out;
  ombrel::readFile(p, out);
  return out;
}
}  // namespace

TEST(ProjectionStore, AcceptedForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"null", false},
      {"{", false},
      {"[]", false},
      {"{}", true},
      {"{} \n\t\r", true},
      {"{} x", false},
      {R"({"projections":{"p":{"frontend_id":"f","window_id":"w","generation":"g","projection":1}}})", false},
      {R"({"workspace_order":["ws_a_1"]})", true},
      {R"({"extra":{"a":1,"a":2},"focused_workspace":null})", true},
      {R"({"focused_workspace":"a","focused_workspace":"b"})", false},
      {R"({"projections":{"p":{"frontend_id":"f","frontend_id":"f","window_id":"w","generation":"g","projection":1,"revision":1}}})", false},
      {R"({"projections":{"p":{"frontend_id":"f","window_id":"w","generation":"g","projection":{"k":1,"k":2},"revision":1}}})", true},
      {R"({"projections":{"p":{"frontend_id":"f","window_id":"w","generation":"g","projection":1,"revision":-1}}})", false},
      {R"({"projections":{"p":{"frontend_id":"f","window_id":"w","generation":"g","projection":1,"revision":1.5}}})", false},
      {R"({"projections":{"p":{"frontend_id":"f","window_id":"w","generation":"g","projection":1,"revision":18446744073709551615}}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;

  auto last = parse(R"({"projections":{"p":{"frontend_id":"a","window_id":"w","generation":"g","projection":1,"revision":1},
                                       "p":{"frontend_id":"b","window_id":"w","generation":"g","projection":2,"revision":2}}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->projections.at("p").frontend_id, "b");
}

TEST(ProjectionStore, WrittenFormRoundTripsByteForByte) {
  TempDir dir;
  fs::path path = dir / "terminals" / "state.json";
  Store store = Store::open(path);
  EXPECT_EQ(store.data(), Data{});
  store.data().projections["a"] = Projection{"quest", "win-1", "gen", nlohmann::json::parse(R"({"z":[1,2.5,"é/x"],"a":{}})"), 41};
  store.data().projections["Z"] = Projection{"quest", "win-2", "", nullptr, 1};
  store.data().focused_workspace = "ws_6553f100_0";
  store.data().workspace_order = {"ws_6553f100_0", "ws_6553f100_3"};
  ASSERT_FALSE(store.save());
  std::string first = read(path);
  EXPECT_LT(first.find("\n    \"Z\": {"), first.find("\n    \"a\": {"));  // byte order: "Z" before "a"
  EXPECT_NE(first.back(), '\n');
  EXPECT_NE(first.find("\"frontend_id\": \"quest\",\n      \"window_id\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "terminals" / "state.tmp"));

  Store again = Store::open(path);
  EXPECT_EQ(again.data(), store.data());
  ASSERT_FALSE(again.save());
  EXPECT_EQ(read(path), first);

  auto snap = Store::snapshot("a", "session_main", again.data().projections.at("a"));
  EXPECT_EQ(snap["projection_revision"], "41");
  EXPECT_EQ(snap["session_id"], "session_main");
  EXPECT_EQ(snap.size(), 7u);

  Store empty = Store::open(dir / "fresh.json");
  ASSERT_FALSE(empty.save());
  EXPECT_EQ(read(dir / "fresh.json"),
            "{\n  \"projections\": {},\n  \"focused_workspace\": null,\n  \"workspace_order\": []\n}");
}

TEST(ProjectionStore, MalformedFileIsKeptAside) {
  TempDir dir;
  fs::path path = dir / "state.json";
  std::ofstream(path) << R"({"focused_workspace":"a","focused_workspace":"b"})";
  testing::internal::CaptureStderr();
  Store store = Store::open(path);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.data(), Data{});
  ASSERT_TRUE(store.set_aside());
  EXPECT_EQ(read(*store.set_aside()), R"({"focused_workspace":"a","focused_workspace":"b"})");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(err.find("state.json is unusable"), std::string::npos) << err;
  EXPECT_NE(err.find(store.set_aside()->string()), std::string::npos);
  // A save now writes a fresh file and leaves the kept one alone.
  ASSERT_FALSE(store.save());
  EXPECT_TRUE(fs::exists(*store.set_aside()));
  // A second broken file gets its own name.
  std::ofstream(path) << "{";
  testing::internal::CaptureStderr();
  Store second = Store::open(path);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second.set_aside());
  EXPECT_NE(*second.set_aside(), *store.set_aside());
  EXPECT_EQ(read(*second.set_aside()), "{");
}

TEST(ProjectionStore, FailedSaveLeavesTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  fs::path path = dir / "state.json";
  Store store = Store::open(path);
  store.data().workspace_order = {"ws_a_1"};
  ASSERT_FALSE(store.save());
  std::string before = read(path);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  store.data().workspace_order = {"ws_a_2"};
  EXPECT_TRUE(store.save());
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(read(path), before);
}
