// The complete example of docs/model-hub.md, taken from the page's own text:
// a hub made of it serves the model over HTTP, the catalog downloads it,
// verifies every file and loads it, and it transcribes the phrases its
// grammar names.
#include <fstream>
#include <sstream>

#include "service/speech/local_model_utterance.hpp"
#include "service/speech/speech_catalog.hpp"
#include "service/speech/speech_test_support.hpp"
#include "tests/fake-model-hub/fake_model_hub.hpp"
#include "tests/support/eventually.hpp"

using namespace ombrel::speech;
using namespace ombrel::speech::testing;
using ombrel::testing::eventually;
namespace fs = std::filesystem;

namespace {

const std::string kPage = std::string(OMBREL_SOURCE_DIR) + "/docs/model-hub.md";
const std::string kModel = "parakeet-v2";

// The fenced block that follows the line naming "`parakeet-v2/<file>`".
std::string exampleFile(const std::string& page, const std::string& file) {
  std::string label = "`" + kModel + "/" + file + "`";
  std::istringstream lines(page);
  std::string line, text;
  bool labelled = false, inside = false;
  while (std::getline(lines, line)) {
    if (!labelled) {
      labelled = line.rfind(label, 0) == 0;
    } else if (!inside) {
      inside = line.rfind("```", 0) == 0;
    } else if (line.rfind("```", 0) == 0) {
      return text;
    } else {
      text += line + "\n";
    }
  }
  ADD_FAILURE() << "no example of " << file << " in " << kPage;
  return {};
}

class ModelHubExample : public SpokenPhrases {
 protected:
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("OMBREL_SPEECH_MODEL_HUB");
    SpokenPhrases::TearDown();
  }
};

TEST_F(ModelHubExample, TheDocumentedModelDownloadsVerifiesAndTranscribes) {
  std::ifstream in(kPage);
  ASSERT_TRUE(in) << kPage;
  std::string page((std::istreambuf_iterator<char>(in)), {});

  // The hub: the page's three text files, and the acoustic files from Debian's model.
  fs::path model = fs::path(dir.path()) / "hub" / kModel;
  fs::create_directories(model / "acoustic");
  for (const std::string file : {"manifest.json", "words.dict", "commands.gram"})
    std::ofstream(model / file, std::ios::binary) << exampleFile(page, file);
  auto manifest = nlohmann::json::parse(exampleFile(page, "manifest.json"));
  ASSERT_EQ(9u, manifest["files"].size());
  for (const auto& entry : manifest["files"]) {
    fs::path path = entry["path"].get<std::string>();
    if (path.parent_path() == "acoustic")
      fs::copy_file("/usr/share/pocketsphinx/model/en-us/en-us" / path.filename(), model / path);
    EXPECT_EQ(entry["size"].get<uint64_t>(), fs::file_size(model / path)) << path;
  }

  ombrel::testing::FakeModelHub hub(dir.path() + "/hub");
  setenv("OMBREL_SPEECH_MODEL_HUB", hub.serve().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
  auto catalog = std::make_shared<DesktopSpeechCatalog>(dir.path() + "/speech-config.json");
  ASSERT_EQ(std::nullopt, catalog->download(kModel));
  auto state = [&] {
    auto snapshot = catalog->statusSnapshot(nullptr, "en-US", dir.path());
    for (const auto& m : snapshot["models"])
      if (m["id"] == kModel) return std::make_pair(snapshot["loaded_model"], m);
    return std::make_pair(nlohmann::json(), nlohmann::json());
  };
  ASSERT_TRUE(eventually(
      [&] {
        auto [loaded, m] = state();
        return loaded == kModel || m["phase"] == "failed";
      },
      std::chrono::seconds(60)));
  auto [loaded, m] = state();
  ASSERT_EQ(kModel, loaded) << m.dump();
  EXPECT_EQ(true, m["installed"]);

  // The model hears a phrase of its grammar.
  const std::string phrase = "show me the weather today";
  Recorder recorder;
  auto utterance = run(catalog->startLocalUtterance(1, 16000, 1, "en-US", nullptr, recorder.callback()));
  ASSERT_TRUE(std::dynamic_pointer_cast<LocalModelUtterance>(utterance));
  feedInPieces(*utterance, spoken(phrase), 3200);
  run(utterance->finish());
  auto updates = recorder.taken();
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(phrase, updates[0].final);
}

}  // namespace
