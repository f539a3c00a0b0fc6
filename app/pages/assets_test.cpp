#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/pages/assets.hpp"

namespace ombrel_desktop::pages {
namespace {

namespace fs = std::filesystem;

TEST(PageAssets, EveryPageFileIsCompiledInAndReadsBackAsItIsOnDisk) {
  fs::path root = fs::path(OMBREL_SOURCE_DIR) / "app/pages";
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".html" && ext != ".js" && ext != ".css")) continue;
    std::string relative = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto served = serve("/" + relative);
    ASSERT_TRUE(served) << relative;
    EXPECT_EQ(served->body, content) << relative;
    ++seen;
  }
  std::size_t compiled = 0;
  for (auto path : paths()) {
    auto ext = fs::path(path).extension().string();
    compiled += ext == ".html" || ext == ".js" || ext == ".css";
  }
  EXPECT_EQ(seen, compiled) << "files on disk and compiled in differ";
}

TEST(PageAssets, RequestPathsResolveToPagesAndNeverLeaveThem) {
  struct Case {
    std::string request;
    std::optional<std::string> resolved;
  };
  std::vector<Case> cases = {
      {"/common/bridge.js", "common/bridge.js"},
      {"/common/bridge.js?token=abc#x", "common/bridge.js"},
      {"/tool/", "tool/index.html"},
      {"/tool", "tool/index.html"},
      {"/classic.html?tool=status", "tool/index.html"},
      {"/", find("settings/index.html") ? "settings/index.html" : "tool/index.html"},
      {"/index.html", find("settings/index.html") ? "settings/index.html" : "tool/index.html"},
      {"/%63ommon/bridge.js", "common/bridge.js"},
      {"/common/../tool/index.html", std::nullopt},
      {"/common/%2e%2e/tool/index.html", std::nullopt},
      {"/common//bridge.js", std::nullopt},
      {"/./common/bridge.js", std::nullopt},
      {"/common/bridge.js%00.html", std::nullopt},
      {"/no/such/file.js", std::nullopt},
      {"/assets.cpp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.request), c.resolved) << c.request;
}

TEST(PageAssets, TypesFollowTheExtension) {
  EXPECT_EQ(mimeType("tool/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeType("common/bridge.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mimeType("x/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mimeType("x.dir/noextension"), "application/octet-stream");
  EXPECT_EQ(mimeType("a/b.jpg"), "image/jpeg");
}

}  // namespace
}  // namespace ombrel_desktop::pages
