// Catalog downloads: over https from a loopback server with a test CA, copies
// from the local catalog and reads through git-lfs, each proved by its SHA-256.
#include <sys/stat.h>

#include "app/packs/offers.hpp"
#include "app/packs/digest.hpp"
#include "app/packs/test_support.hpp"
#include "common/paths.hpp"
#include "tests/fake-catalog/fake_catalog.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

using ombrel::testing::FakeCatalog;


class DownloadTest : public PackTest {
 protected:
  void SetUp() override {
    server = std::make_unique<FakeCatalog>(dir.path());
    ::setenv("CURL_CA_BUNDLE", server->caFile().c_str(), 1);
    ::setenv("FAKE_PACK_BUILDER_LOG", (dir / "builds.log").c_str(), 1);
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    PackTest::TearDown();
    ::unsetenv("CURL_CA_BUNDLE");
    ::unsetenv("FAKE_PACK_BUILDER_LOG");
  }
  // Offers and accepts the pack at `path` of the server; the job's id.
  uint64_t accept(const std::string& path, const std::string& sha256) {
    auto offer = manager->offer("ombrel-streamer://install?url=" + server->origin() + path + "&sha256=" + sha256);
    EXPECT_TRUE(std::holds_alternative<uint64_t>(offer));
    EXPECT_EQ(host, manager->view().offers.back().host);
    EXPECT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
    return manager->view().jobs.back().id;
  }
  std::vector<std::string> errors_of(uint64_t id) {
    EXPECT_TRUE(reaches(id, Stage::failed, 30000ms)) << job(id)->message;
    return job(id)->errors;
  }
  std::unique_ptr<FakeCatalog> server;
  std::string host;
};

TEST_F(DownloadTest, AnAcceptedOfferIsDownloadedProvedCheckedAndSent) {
  start();
  link->connected = true;
  const std::string pack = "the forest pack bytes";
  server->route("/packs/forest-night.ombrel", {200, pack});
  uint64_t id = accept("/packs/forest-night.ombrel", sha256_hex(pack));
  auto first = *job(id);
  EXPECT_EQ("catalog", origin_name(first.origin));
  EXPECT_EQ(host, first.source);
  EXPECT_EQ("Downloading from " + host + "\u2026", first.message);
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }, 15000ms));
  auto sent = link->transfers()[0];
  EXPECT_EQ("forest-night.ombrel", sent.name);
  EXPECT_EQ(pack, sent.bytes);
  EXPECT_EQ(sha256_hex(pack), sent.sha256);
  EXPECT_EQ("forest-night", job(id)->pack->name);
  EXPECT_EQ(std::vector<std::string>{"Ombrel Desktop"}, server->agents());
  link->report({{"transfer", sent.transfer}, {"ok", true}});
  ASSERT_TRUE(reaches(id, Stage::done));
  EXPECT_FALSE(fs::exists(dir / "cache" / std::to_string(id)));
}

TEST_F(DownloadTest, FailedDownloadsGiveTheirSentencesAndLeaveNoFile) {
  start();
  const std::string http_target = "http://127.0.0.1:" + std::to_string(server->port()) + "/plain.ombrel";
  FakeCatalog::Route missing{404, "gone"};
  FakeCatalog::Route redirect{302, ""};
  redirect.location = http_target;
  FakeCatalog::Route sized{200, ""};
  sized.generated = 70000000;
  FakeCatalog::Route unsized = sized;
  unsized.unsized = true;
  FakeCatalog::Route empty{200, ""};
  server->route("/missing.ombrel", missing);
  server->route("/redirect.ombrel", redirect);
  server->route("/sized.ombrel", sized);
  server->route("/unsized.ombrel", unsized);
  server->route("/empty.ombrel", empty);
  server->route("/other.ombrel", {200, "not the promised bytes"});
  // curl's failures name the host alone, without the port.
  const std::string bare = "127.0.0.1";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/missing.ombrel", bare + " didn't send the pack: The requested URL returned error: 404"},
      {"/redirect.ombrel", "The download from " + bare + " was redirected away from https, so Ombrel Desktop stopped it."},
      {"/sized.ombrel", "The pack from " + bare + " is larger than 67.1 MB, the most a pack can be."},
      {"/unsized.ombrel", "The pack from " + bare + " is larger than 67.1 MB, the most a pack can be."},
      {"/empty.ombrel", bare + " sent an empty file instead of a pack."},
      {"/other.ombrel", "The file from " + host +
                            " isn't the pack the link promised: its SHA-256 doesn't match, so it wasn't sent."},
  };
  for (const auto& c : cases) {
    uint64_t id = accept(c.path, std::string(64, '0'));
    EXPECT_EQ(std::vector<std::string>{c.error}, errors_of(id)) << c.path;
    EXPECT_EQ("The pack couldn't be sent.", job(id)->message);
    fs::path file = dir / "cache" / std::to_string(id) / url_file_name(server->origin() + c.path);
    // A failed or oversized download is deleted at once; a file that came
    // whole stays in the work folder until the job goes.
    if (c.path == "/other.ombrel") {
      EXPECT_TRUE(fs::exists(file));
    } else if (c.path != "/empty.ombrel") {
      EXPECT_FALSE(fs::exists(file)) << c.path;
    }
  }
  // Nothing that failed its download or its SHA-256 reached the builder.
  EXPECT_FALSE(fs::exists(dir / "builds.log")) << read_text(dir / "builds.log");
}

TEST_F(DownloadTest, LocalCatalogCopiesMustHoldAPack) {
  start();
  link->connected = true;
  write_file(dir / "catalog/packs/empty.ombrel", "");
  {
    std::ofstream big(dir / "catalog/packs/big.ombrel", std::ios::binary);
    big.seekp(67108864);
    big.put('\0');
  }
  write_file(dir / "catalog/packs/sky.ombrel", "sky pack");
  for (const char* name : {"empty.ombrel", "big.ombrel"}) {
    auto offer = manager->offer_local(dir / "catalog/packs" / name, std::string(64, 'a'), "");
    ASSERT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
    uint64_t id = manager->view().jobs.back().id;
    EXPECT_EQ(std::vector<std::string>{"The local catalog pack must be between 1 byte and 64 MiB."}, errors_of(id));
    EXPECT_FALSE(fs::exists(dir / "cache" / std::to_string(id) / name));
  }
  auto offer = manager->offer_local(dir / "catalog/packs/sky.ombrel", sha256_hex("sky pack"), "Sky");
  ASSERT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }, 15000ms));
  EXPECT_EQ("sky pack", link->transfers()[0].bytes);
  EXPECT_EQ("the local catalog", manager->view().jobs.back().source);
}

TEST_F(DownloadTest, GitLfsReadsThePointerWithTheRepositorysSettings) {
  fs::path tools = dir / "tools";
  write_file(tools / "git-lfs",
             "#!/bin/sh\n"
             "pwd > \"$0.cwd\"\n"
             "env | grep -E '^GIT_' | sort > \"$0.env\"\n"
             "cat > \"$0.pointer\"\n"
             "if grep -q 'size 5$' \"$0.pointer\"; then printf 'hello'; else yes; fi\n");
  ::chmod((tools / "git-lfs").c_str(), 0755);
  std::string old_path = ombrel::environment("PATH").value_or("");
  ::setenv("PATH", (tools.string() + ":" + old_path).c_str(), 1);
  ::setenv("GIT_LFS_SKIP_SMUDGE", "1", 1);
  auto s = settings();
  s.lfs_fallbacks.clear();
  start(s);
  link->connected = true;
  fs::create_directories(dir / "repo");
  auto offer = manager->offer_git_catalog(dir / "repo", "packs/hello.ombrel", sha256_hex("hello"), "Hello", 5);
  ASSERT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
  uint64_t id = manager->view().jobs.back().id;
  ASSERT_TRUE(eventually([&] { return link->count() == 1; }, 15000ms)) << job(id)->message;
  EXPECT_EQ("hello", link->transfers()[0].bytes);
  EXPECT_EQ("version https://git-lfs.github.com/spec/v1\noid sha256:" + sha256_hex("hello") + "\nsize 5\n",
            read_text(tools / "git-lfs.pointer"));
  EXPECT_EQ((dir / "repo").string() + "\n", read_text(tools / "git-lfs.cwd"));
  std::string env = read_text(tools / "git-lfs.env");
  auto code = CodeHost::built_in();
  for (const std::string& line : std::vector<std::string>{"GIT_CONFIG_COUNT=4", "GIT_CONFIG_KEY_0=lfs.url", "GIT_CONFIG_VALUE_0=" + code.lfs_endpoint,
        "GIT_CONFIG_KEY_3=lfs.storage",
        "GIT_CONFIG_VALUE_3=" + (dir / "cache" / std::to_string(id) / "hello.lfs").string(),
        "GIT_LFS_SKIP_DOWNLOAD_ERRORS=0", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_VALUE_1="})
    EXPECT_NE(std::string::npos, env.find(line + "\n")) << line << " in\n" << env;
  EXPECT_EQ(std::string::npos, env.find("GIT_LFS_SKIP_SMUDGE"));

  // More bytes than listed: stopped at the next look, nothing kept.
  offer = manager->offer_git_catalog(dir / "repo", "packs/endless.ombrel", std::string(64, 'b'), "", 10);
  ASSERT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
  id = manager->view().jobs.back().id;
  EXPECT_EQ(std::vector<std::string>{"The GitHub pack download exceeded its listed size or timed out."}, errors_of(id));
  EXPECT_FALSE(fs::exists(dir / "cache" / std::to_string(id) / "endless.ombrel"));

  // Without git-lfs anywhere.
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  offer = manager->offer_git_catalog(dir / "repo", "packs/x.ombrel", std::string(64, 'c'), "", 10);
  ASSERT_EQ(std::nullopt, manager->accept_offer(std::get<uint64_t>(offer)));
  id = manager->view().jobs.back().id;
  EXPECT_EQ(std::vector<std::string>{"Install Git LFS to download packs from the GitHub catalog."}, errors_of(id));
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("GIT_LFS_SKIP_SMUDGE");
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
