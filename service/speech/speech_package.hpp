#pragma once
// The on-device speech package: downloads a model's files from the model hub
// into its folder, checking every file's SHA-256 before anything can be
// loaded, loads a verified model set into a decoder, and transcribes finished
// recordings with it.
//
// The hub is a folder or an http(s) address ($OMBREL_SPEECH_MODEL_HUB). Each
// model has "<hub>/<model id>/manifest.json":
//   {"acoustic_model": "acoustic", "dictionary": "words.dict",
//    "grammar": "phrases.gram" | "language_model": "words.lm.bin",
//    "files": [{"path": "acoustic/mdef", "size": 123, "sha256": "<hex>"}, ...]}
// and the files it lists beside it. A download lands in a staging folder and
// replaces the model's folder only when every file matched; a mismatched or
// partial download is deleted.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "service/speech/sphinx_decoder.hpp"

namespace ombrel::speech {

struct DownloadCancelled : std::runtime_error {
  DownloadCancelled() : std::runtime_error("download cancelled") {}
};

// A loaded model set; transcriptions queue behind each other on the thread
// of loaded models, where the model is loaded, used and freed.
class LoadedBackend {
 public:
  LoadedBackend(std::string modelId, const SphinxModel& model);
  ~LoadedBackend();
  LoadedBackend(const LoadedBackend&) = delete;
  LoadedBackend& operator=(const LoadedBackend&) = delete;
  const std::string& modelId() const { return modelId_; }
  // 16 kHz mono samples in [-1, 1); the recognised text. Recordings wait
  // for each other here; `skip`, asked when this one's turn comes, drops it
  // (none).
  std::optional<std::string> transcribe(std::span<const float> samples, const std::function<bool()>& skip = {});

 private:
  std::string modelId_;
  std::unique_ptr<SphinxDecoder> decoder_;
};

struct SpeechPackage {
  using Progress = std::function<void(double fraction, const std::string& step)>;

  // $OMBREL_SPEECH_MODEL_HUB, else the project's hub.
  static std::string hub();
  // The model's verified files are all there, with the sizes the manifest gives.
  static bool filesPresent(const std::filesystem::path& directory);
  // Downloads model `modelId` into `directory`. Throws DownloadCancelled when
  // `cancelled` becomes true, std::runtime_error for any other failure; in
  // both cases nothing of the download is left behind.
  static void download(const std::string& modelId, const std::filesystem::path& directory, const Progress& progress,
                       const std::atomic<bool>& cancelled);
  // Checks every file against its SHA-256 again and loads the model set.
  static std::shared_ptr<LoadedBackend> load(const std::string& modelId, const std::filesystem::path& directory);
};

}  // namespace ombrel::speech
