#include "app/core/shell/web_media.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace ombrel_desktop::web_media {
namespace {

TEST(WebMedia, OurElementsComeFirstOnlyWhereGStreamerLacksThem) {
  ombrel::testing::TempDir folder;
  const std::string ours = folder.path();
  struct Case {
    std::string current;
    std::filesystem::path folder;
    unsigned major, minor;
    std::string expected;
  } cases[] = {
      {"", ours, 1, 22, ours},
      {"/opt/gst", ours, 1, 22, ours + ":/opt/gst"},
      {"/opt/gst", ours, 1, 24, "/opt/gst"},   // autovideoflip is GStreamer's own from 1.24
      {"", ours, 2, 0, ""},
      {"/opt/gst", ours + "/missing", 1, 22, "/opt/gst"},
      {"", "", 1, 22, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin_path(c.current, c.folder, c.major, c.minor), c.expected) << c.current << " " << c.folder << " " << c.minor;
}

}  // namespace
}  // namespace ombrel_desktop::web_media
