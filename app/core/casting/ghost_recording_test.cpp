// Ghost Cast recordings: the frame size from the aspect text, and fragmented
// MP4 made by FFmpeg appended piece by piece into a file ffprobe plays.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/casting/ghost_recording.hpp"
#include "tests/headset/scratch_dir.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scoped_environment.hpp"

namespace ombrel_desktop::ghost_recording {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs a program of /usr/bin to its end; its standard output.
std::string runTool(std::vector<std::string> arguments, int* status) {
  arguments[0] = "/usr/bin/" + arguments[0];
  ombrel::testing::ChildProcess::Options options;
  options.arguments = arguments;
  options.pipeStdin = false;
  ombrel::testing::ChildProcess child(options);
  auto code = child.waitExit(std::chrono::seconds(120));
  *status = code.value_or(-1);
  return child.stdoutText();
}

TEST(GhostRecordingSize, FromTheAspectText) {
  const std::string ratio = "Enter a width:height ratio between 1:4 and 4:1, such as 16:9 or 9:16.";
  struct Case {
    std::optional<std::string> aspect;
    std::variant<std::optional<Size>, std::string> expected;
  } cases[] = {
      {std::nullopt, std::optional<Size>()},
      {"16:9", Size{1920, 1080}},
      {" 16 : 9 ", Size{1920, 1080}},
      {"+16:9", Size{1920, 1080}},
      {"9:16", Size{1080, 1920}},
      {"4:3", Size{1440, 1080}},
      {"1:1", Size{1080, 1080}},
      {"21:9", Size{1920, 822}},
      {"1:4", Size{480, 1920}},
      {"4:1", Size{1920, 480}},
      {"16:9:1", ratio},
      {"0:9", ratio},
      {"5:1", ratio},
      {"-16:9", ratio},
      {"169", ratio},
      {"16:", ratio},
      {"16:9x", ratio},
      {"99999999999:1", ratio},
  };
  for (const auto& c : cases) {
    auto got = size_for_build(kLocalBuildIdentifier, c.aspect);
    if (auto* size = std::get_if<std::optional<Size>>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::optional<Size>>(got)) << c.aspect.value_or("none");
      EXPECT_EQ(std::get<std::optional<Size>>(got), *size) << c.aspect.value_or("none");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.aspect.value_or("none");
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.expected));
    }
  }
  auto live = size_for_build("dev.brevant.ombrel.desktop", "16:9");
  EXPECT_EQ(std::get<std::string>(live), "Ghost Cast supports live viewing in this build.");
  EXPECT_FALSE(std::get<std::optional<Size>>(size_for_build("dev.brevant.ombrel.desktop", std::nullopt)));
}

// A fragmented MP4 of `seconds` of test picture, one fragment per second,
// cut into its top-level boxes.
std::vector<std::pair<std::string, Bytes>> fragmentedMp4(const fs::path& folder, int seconds) {
  fs::path file = folder / "source.mp4";
  int status = -1;
  runTool(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", std::to_string(seconds),
       "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
       "-f", "mp4", file.string()},
      &status);
  EXPECT_EQ(status, 0);
  std::ifstream in(file, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<std::string, Bytes>> boxes;
  size_t at = 0;
  while (at + 8 <= all.size()) {
    size_t size = (size_t(all[at]) << 24) | (size_t(all[at + 1]) << 16) | (size_t(all[at + 2]) << 8) | all[at + 3];
    if (size < 8 || at + size > all.size()) break;
    boxes.push_back({std::string(all.begin() + at + 4, all.begin() + at + 8), Bytes(all.begin() + at, all.begin() + at + size)});
    at += size;
  }
  return boxes;
}

Bytes join(const std::vector<const Bytes*>& parts) {
  Bytes out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

std::string probeFrames(const fs::path& file) {
  int status = -1;
  std::string out = runTool(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
      &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The start dialog and the text of a recording cut short name the folder the same way.
TEST(GhostRecordingFolder, IsNamedFromTheHomeFolderWhenInsideIt) {
  ombrel::testing::ScopedEnvironment home(std::map<std::string, std::string>{{"HOME", "/home/ada"}});
  struct Case {
    std::string folder, label;
  } cases[] = {
      {"/home/ada/Videos/Ombrel", "Videos/Ombrel"},
      {"/home/ada/Vidéos/Ombrel", "Vidéos/Ombrel"},
      {"/home/adam/Videos/Ombrel", "/home/adam/Videos/Ombrel"},
      {"/media/films/Ombrel", "/media/films/Ombrel"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_label(c.folder), c.label) << c.folder;
}

TEST(GhostRecording, WholeFragmentsMakeAPlayableFileAndAnythingElseIsRefused) {
  ombrel::testing::ScratchDir scratch;
  auto boxes = fragmentedMp4(scratch.path(), 3);
  // ftyp, moov, then moof + mdat per second (and perhaps an mfra index at the end).
  ASSERT_GE(boxes.size(), 8u);
  ASSERT_EQ(boxes[0].first, "ftyp");
  ASSERT_EQ(boxes[1].first, "moov");
  const Bytes &ftyp = boxes[0].second, &moov = boxes[1].second;
  std::vector<Bytes> pairs;
  for (size_t i = 2; i + 1 < boxes.size(); i += 2) {
    if (boxes[i].first != "moof") break;
    ASSERT_EQ(boxes[i + 1].first, "mdat");
    pairs.push_back(join({&boxes[i].second, &boxes[i + 1].second}));
  }
  ASSERT_EQ(pairs.size(), 3u);

  fs::path folder = scratch.path() / "Videos" / "Ombrel";
  Recording recording(folder);
  // A first piece must begin with ftyp and moov; nothing is created otherwise.
  EXPECT_EQ(recording.append(pairs[0]), kIncompleteFragment);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(recording.path());

  // The header alone may come first, as Chromium's recorder sends it.
  EXPECT_EQ(recording.append(join({&ftyp, &moov})), "");
  ASSERT_TRUE(recording.path());
  fs::path file = *recording.path();
  EXPECT_EQ(file.parent_path(), folder);
  EXPECT_TRUE(file.filename().string().starts_with("Ghost Cast 20")) << file;
  EXPECT_EQ(file.extension(), ".mp4");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(recording.append(pairs[0]), "");
  uint64_t afterFirst = fs::file_size(file);
  EXPECT_EQ(recording.total(), afterFirst);

  // Later pieces: only moof + mdat pairs, each box whole.
  Bytes restarted = join({&ftyp, &moov, &pairs[1]});
  Bytes cut(pairs[1].begin(), pairs[1].end() - 1);
  Bytes moofOnly(pairs[1].begin(), pairs[1].begin() + boxes[2 + 2].second.size());
  Bytes trailing = pairs[1];
  trailing.push_back(0);
  for (const Bytes* bad : std::initializer_list<const Bytes*>{&restarted, &cut, &moofOnly, &trailing, &ftyp}) {
    EXPECT_EQ(recording.append(*bad), kIncompleteFragment);
    EXPECT_EQ(fs::file_size(file), afterFirst);
  }
  EXPECT_EQ(recording.append(Bytes{}), kIncompleteFragment);
  EXPECT_EQ(recording.append(join({&pairs[1], &pairs[2]})), "");
  EXPECT_EQ(recording.total(), fs::file_size(file));

  EXPECT_EQ(probeFrames(file), "h264,320,240,90");
}

TEST(GhostRecording, BoxSizesAreCheckedBeforeUse) {
  auto box = [](std::string type, uint64_t size, size_t body, bool large = false) {
    Bytes out;
    uint32_t small = large ? 1 : uint32_t(size);
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(small >> s));
    out.insert(out.end(), type.begin(), type.end());
    if (large)
      for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(size >> s));
    out.resize(out.size() + body, 0);
    return out;
  };
  Bytes moof = box("moof", 16, 8), mdat = box("mdat", 12, 4);
  EXPECT_TRUE(whole_fragments(join({&moof, &mdat}), false));
  // A 64-bit size that fits, and ones that claim more than there is.
  Bytes largeMdat = box("mdat", 24, 8, true);
  EXPECT_TRUE(whole_fragments(join({&moof, &largeMdat}), false));
  Bytes hugeMdat = box("mdat", UINT64_MAX, 8, true);
  EXPECT_FALSE(whole_fragments(join({&moof, &hugeMdat}), false));
  // Size 0 (to the end of the file) and sizes not above the header are refused.
  Bytes toEnd = box("mdat", 0, 4), headerOnly = box("mdat", 8, 0), shortLarge = box("mdat", 16, 0, true);
  for (const Bytes* bad : {&toEnd, &headerOnly, &shortLarge}) EXPECT_FALSE(whole_fragments(join({&moof, bad}), false));
  Bytes stub = {0, 0, 0};
  EXPECT_FALSE(whole_fragments(join({&moof, &mdat, &stub}), false));
}

}  // namespace
}  // namespace ombrel_desktop::ghost_recording
