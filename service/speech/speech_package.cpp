/*
 * Installs model sets by way of a staging folder and runs the installed ones on one shared thread.
 * A download reads the manifest first, then streams each listed file through a Fetch, whose sink
 * checks the length, writes and hashes the same bytes; the staging folder moves into place only
 * after the last file. Loading parses the installed manifest again and rehashes its files before a
 * LoadedBackend is made from the paths it names. Web and folder hubs feed the same sink and watch
 * the same cancel flag, so the checks after a fetch do not depend on the source.
 */
#include "speech_package.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <vector>

#include "common/json_reading.hpp"
#include "common/paths.hpp"
#include "platform/freed_memory.hpp"
#include "service/speech/decoder_thread.hpp"
#include "service/speech/pcm.hpp"

namespace ombrel::speech {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 1 << 20;

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  // In lower case once parsed, so it compares directly with what Sha256::hex() returns.
  std::string sha256;
};

struct Manifest {
  // Paths relative to the model folder. Either grammar or languageModel may be empty, but not
  // both.
  std::string acoustic, dictionary, grammar, languageModel;
  std::vector<ManifestFile> files;
  // Sum of the listed sizes, the denominator of the download's progress.
  uint64_t totalBytes = 0;
};

// A relative path inside the model folder: no root, no "..", no empty parts.
bool safeRelative(const std::string& path) {
  // A std::string can carry a NUL, where system calls would end the path early and open a
  // different file from the one checked.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    return false;
  // Iterating a path that ends in a slash yields an empty last part, so "acoustic/" is refused, as
  // is "a/../b" at its second part.
  for (const auto& part : fs::path(path)) {
    auto s = part.string();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

bool isHex64(const std::string& text) {
  // SHA-256 has 32 bytes, written as two hex digits each.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Used for the downloaded text and again for the installed copy, so both obey the same rules.
// Throws std::runtime_error at the first rule broken.
Manifest parseManifest(const std::string& text) {
  std::string unread;
  auto read = readJson(text, &unread);
  if (!read) throw std::runtime_error("the model manifest is not readable JSON (" + unread + ")");
  const nlohmann::json& json = *read;
  if (!json.is_object()) throw std::runtime_error("the model manifest is not a JSON object");
  Manifest m;
  // A key that is missing and one that is not a string both read as empty, so the checks below
  // need to test only for emptiness.
  auto str = [&](const char* key) {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.acoustic = str("acoustic_model");
  m.dictionary = str("dictionary");
  m.grammar = str("grammar");
  m.languageModel = str("language_model");
  if (m.acoustic.empty() || m.dictionary.empty() || (m.grammar.empty() && m.languageModel.empty()))
    throw std::runtime_error("the model manifest does not name its acoustic model, dictionary and grammar");
  for (const auto* p : {&m.acoustic, &m.dictionary, &m.grammar, &m.languageModel})
    if (!p->empty() && !safeRelative(*p)) throw std::runtime_error("the model manifest names an unsafe path");
  auto files = json.find("files");
  if (files == json.end() || !files->is_array() || files->empty()) throw std::runtime_error("the model manifest lists no files");
  for (const auto& f : *files) {
    // Each contains() must come before its f[...], as indexing a const JSON object with a missing
    // key is undefined. For the size, -1, 12.0 and "12" are all refused.
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("sha256") ||
        !f["sha256"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned())
      throw std::runtime_error("the model manifest has a malformed file entry");
    ManifestFile file{f["path"].get<std::string>(), f["size"].get<uint64_t>(), f["sha256"].get<std::string>()};
    // The name manifest.json is reserved: download() writes the manifest itself there after the
    // listed files.
    if (!safeRelative(file.path) || file.path == "manifest.json") throw std::runtime_error("the model manifest names an unsafe path");
    if (!isHex64(file.sha256)) throw std::runtime_error("the model manifest has a malformed checksum");
    // Digits of either case are accepted, but later comparisons are plain string compares against
    // lower case.
    for (auto& c : file.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.totalBytes += file.size;
    m.files.push_back(std::move(file));
  }
  return m;
}

// A missing manifest and one that does not parse give the same answer, none, which callers treat
// as a model that is not installed.
std::optional<Manifest> readInstalledManifest(const fs::path& directory) {
  std::ifstream in(directory / "manifest.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  try {
    return parseManifest(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A running SHA-256 that owns its OpenSSL context. hex() finalises the digest, so call it once,
// after the last update().
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  void update(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
      // High half first: the byte 0xa7 gives 10, "a", then 7, "7".
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

std::string fileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.filename().string());
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count:
    // 100000 bytes arrive as 65536 and 34464. Hashing the whole buffer would add stale bytes.
    hash.update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  return hash.hex();
}

bool isHttp(const std::string& hub) { return hub.rfind("http://", 0) == 0 || hub.rfind("https://", 0) == 0; }

// One source file of the hub, streamed to `sink`; the sink returns false to stop.
struct Fetch {
  // Refers to the caller's flag, which another thread may set during the transfer and which must
  // outlive it.
  const std::atomic<bool>& cancelled;
  std::function<bool(const char*, size_t)> sink;
};

size_t curlWrite(char* data, size_t size, size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  // libcurl takes a count other than the one it offered as a failed write, so 0 ends the transfer
  // with CURLE_WRITE_ERROR.
  return fetch->sink(data, size * count) ? size * count : 0;
}

int curlProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result aborts the transfer. libcurl also calls this while no data arrives, so a
  // cancel need not wait for the next block.
  return static_cast<Fetch*>(user)->cancelled.load() ? 1 : 0;
}

void fetchHttp(const std::string& url, Fetch& fetch) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("cannot start a download");
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // The first address may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Without this the body of a 404 page would reach the sink as if it were file data.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // A stalled transfer (under 1 byte/s for 30 s) fails instead of hanging.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, curlProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &fetch);
  // Progress calls are off by default; without this line curlProgress would not run and a cancel
  // would go unnoticed until the transfer ended.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before the result code, since a cancel also ends the transfer with an error and would
  // otherwise be reported as a failed download.
  if (fetch.cancelled.load()) throw DownloadCancelled();
  // A write error means the sink asked to stop, so it is not thrown here; for model files,
  // download() then finds the cause in its own length and stream checks.
  if (code != CURLE_OK && code != CURLE_WRITE_ERROR)
    throw std::runtime_error(std::string("download failed: ") + (error[0] ? error : curl_easy_strerror(code)));
}

void fetchFolder(const fs::path& path, Fetch& fetch) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("download failed: cannot read " + path.string());
  std::vector<char> buffer(1 << 16);
  while (in) {
    if (fetch.cancelled.load()) throw DownloadCancelled();
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A sink that stops ends the copy without an exception, matching the web case.
    if (in.gcount() > 0 && !fetch.sink(buffer.data(), static_cast<size_t>(in.gcount()))) return;
  }
}

void fetch(const std::string& hub, const std::string& relative, Fetch& fetch) {
  if (isHttp(hub)) {
    std::string base = hub;
    while (!base.empty() && base.back() == '/') base.pop_back();
    char* escaped = nullptr;
    std::string url = base;
    for (const auto& part : fs::path(relative)) {
      // Escaped part by part so that the slashes between parts survive: "a b/c" becomes "a%20b/c".
      escaped = curl_easy_escape(nullptr, part.c_str(), 0);
      url += "/" + std::string(escaped ? escaped : "");
      curl_free(escaped);
    }
    fetchHttp(url, fetch);
  } else {
    std::string base = hub.rfind("file://", 0) == 0 ? hub.substr(7) : hub;
    fetchFolder(fs::path(base) / relative, fetch);
  }
}

}  // namespace

std::string SpeechPackage::hub() {
  // A variable that is set but empty counts as unset.
  if (auto value = environment("OMBREL_SPEECH_MODEL_HUB"); value && !value->empty()) return *value;
  return "https://models.brevant.dev/speech";
}

bool SpeechPackage::filesPresent(const fs::path& directory) {
  auto manifest = readInstalledManifest(directory);
  if (!manifest) return false;
  std::error_code ec;
  for (const auto& file : manifest->files) {
    auto path = directory / file.path;
    // Compares sizes only and hashes nothing; load() does the hashing. An error from either call
    // also counts as not present.
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != file.size || ec) return false;
  }
  return true;
}

void SpeechPackage::download(const std::string& modelId, const fs::path& directory, const Progress& progress,
                             const std::atomic<bool>& cancelled) {
  // Read once, so that the manifest and its files come from the same hub.
  const std::string source = hub();
  // A sibling of the final folder, so the closing rename stays within one parent:
  // "Models/parakeet-v2" is staged in "Models/.parakeet-v2.download".
  fs::path staging = directory.parent_path() / ("." + directory.filename().string() + ".download");
  std::error_code ec;
  // Clears what an interrupted run may have left, so that no stray file is installed with the new
  // ones.
  fs::remove_all(staging, ec);
  // Deletes the staging folder on every exit by exception; keep is set only once the rename has
  // succeeded.
  struct Cleanup {
    fs::path path;
    bool keep = false;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(path, ignored);
    }
  } cleanup{staging};
  fs::create_directories(staging, ec);
  if (ec) throw std::runtime_error("cannot create " + staging.string() + ": " + ec.message());

  if (progress) progress(0.0, "fetching the list of model files");
  std::string manifestText;
  Fetch manifestFetch{cancelled, [&](const char* data, size_t size) {
                        if (manifestText.size() + size > kManifestLimit) return false;
                        manifestText.append(data, size);
                        return true;
                      }};
  fetch(source, modelId + "/manifest.json", manifestFetch);
  if (manifestText.size() >= kManifestLimit) throw std::runtime_error("the model manifest is too large");
  Manifest manifest = parseManifest(manifestText);

  uint64_t done = 0;
  size_t index = 0;
  for (const auto& file : manifest.files) {
    ++index;
    std::string step = "downloading file " + std::to_string(index) + " of " + std::to_string(manifest.files.size());
    // Counts bytes, not files: with files of 300 and 100 bytes the second starts at 300 / 400 =
    // 0.75. A total of zero would otherwise divide by zero.
    if (progress) progress(manifest.totalBytes ? static_cast<double>(done) / manifest.totalBytes : 0.0, step);
    fs::path target = staging / file.path;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.path);
    Sha256 hash;
    uint64_t received = 0;
    bool tooLong = false;
    Fetch fileFetch{cancelled, [&](const char* data, size_t size) {
                      // Checked before writing, so no more than the listed size reaches the disk:
                      // with 90 of 100 bytes received, a piece of 16 is refused whole.
                      if (received + size > file.size) {
                        tooLong = true;
                        return false;
                      }
                      out.write(data, static_cast<std::streamsize>(size));
                      hash.update(data, size);
                      received += size;
                      if (progress && manifest.totalBytes)
                        progress(static_cast<double>(done + received) / manifest.totalBytes, step);
                      return static_cast<bool>(out);
                    }};
    fetch(source, modelId + "/" + file.path, fileFetch);
    // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
    // test below.
    out.close();
    // The flag may be set after the last block has passed; testing it first reports a cancel
    // rather than a short file.
    if (cancelled.load()) throw DownloadCancelled();
    if (!out) throw std::runtime_error("cannot write " + file.path);
    if (tooLong || received != file.size)
      throw std::runtime_error("download of " + file.path + " is incomplete or too long (" + std::to_string(received) +
                               " of " + std::to_string(file.size) + " bytes)");
    if (hash.hex() != file.sha256) throw std::runtime_error("checksum mismatch for " + file.path);
    done += file.size;
  }
  {
    // Holds the text exactly as received. The inner block closes the file before the folder is
    // renamed.
    std::ofstream out(staging / "manifest.json", std::ios::binary | std::ios::trunc);
    out << manifestText;
    if (!out) throw std::runtime_error("cannot write the model manifest");
  }
  if (progress) progress(1.0, "installing");
  // A rename cannot replace a folder that still has contents, so the old model goes first.
  fs::remove_all(directory, ec);
  fs::create_directories(directory.parent_path(), ec);
  fs::rename(staging, directory, ec);
  if (ec) throw std::runtime_error("cannot install the model: " + ec.message());
  cleanup.keep = true;
}

std::shared_ptr<LoadedBackend> SpeechPackage::load(const std::string& modelId, const fs::path& directory) {
  auto manifest = readInstalledManifest(directory);
  if (!manifest) throw std::runtime_error("the model's files are missing");
  // Every listed file is hashed before the decoder opens any of them; this reads the whole model
  // set from disk, so it takes time for large models.
  for (const auto& file : manifest->files)
    if (fileSha256(directory / file.path) != file.sha256) throw std::runtime_error("checksum mismatch for " + file.path);
  SphinxModel model{directory / manifest->acoustic, directory / manifest->dictionary, std::nullopt, std::nullopt};
  // Left unset when the manifest names none: joining an empty name would give the model folder
  // itself as the grammar.
  if (!manifest->grammar.empty()) model.grammar = directory / manifest->grammar;
  if (!manifest->languageModel.empty()) model.languageModel = directory / manifest->languageModel;
  return std::make_shared<LoadedBackend>(modelId, model);
}

namespace {
DecoderThread& loadedModels() {
  // One thread serves all loaded models. It is deliberately not deleted, so a backend destroyed
  // during program exit can still post to it.
  static auto* thread = new DecoderThread("ombrel.model");
  return *thread;
}
}  // namespace

LoadedBackend::LoadedBackend(std::string modelId, const SphinxModel& model)
    : modelId_(std::move(modelId)),
      decoder_(loadedModels().run([&] { return std::make_unique<SphinxDecoder>(model); })) {}

LoadedBackend::~LoadedBackend() {
  // After the transcriptions already handed over; nobody waits for it.
  loadedModels().post([decoder = std::shared_ptr<SphinxDecoder>(std::move(decoder_))]() mutable {
    // Must precede the call below, which can return only memory already freed.
    decoder.reset();
    // A model is many blocks, some in the heaps of the threads that used
    // it: without this most of it stays with the process.
    platform::giveBackFreedMemory();
  });
}

std::optional<std::string> LoadedBackend::transcribe(std::span<const float> samples, const std::function<bool()>& skip) {
  // The lambda borrows samples and skip by reference, which works because run() hands back its
  // result; the caller's buffer must stay unchanged until then.
  return loadedModels().run([&]() -> std::optional<std::string> {
    // Asked before any conversion or decoding, so a dropped recording costs the queue almost
    // nothing.
    if (skip && skip()) return std::nullopt;
    return decoder_->decode(toInt16(samples));
  });
}

}  // namespace ombrel::speech
