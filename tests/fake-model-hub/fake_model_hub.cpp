/*
 * Model sets are plain files in a folder, which a Python child process serves. publish() writes a
 * set's files and then hashes them into its manifest; corrupt() changes a file afterwards and
 * leaves the manifest alone, so the two disagree. Publishing the same id again copies the acoustic
 * files and computes the hashes anew, which undoes a corruption there.
 */
#include "fake_model_hub.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/spoken_phrases.hpp"

namespace ombrel::testing {

namespace fs = std::filesystem;

namespace {

std::string sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

bool connectable(uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

}  // namespace

FakeModelHub::~FakeModelHub() = default;

void FakeModelHub::publish(const std::string& modelId, const std::vector<std::string>& phrases) {
  fs::path root = fs::path(folder_) / modelId;
  fs::create_directories(root / "acoustic");
  for (const auto& entry : fs::directory_iterator("/usr/share/pocketsphinx/model/en-us/en-us"))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), root / "acoustic" / entry.path().filename(), fs::copy_options::overwrite_existing);
  // The dictionary and grammar must be written before the walk below, which hashes what it finds
  // on disk.
  writeDictionary((root / "words.dict").string(), phrases);
  writeGrammar((root / "phrases.gram").string(), phrases);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A manifest left by an earlier publish is about to be replaced, so its size and hash would be
    // out of date.
    if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
    files.push_back({{"path", fs::relative(entry.path(), root).string()},
                     {"size", fs::file_size(entry.path())},
                     {"sha256", sha256(entry.path())}});
  }
  nlohmann::json manifest = {
      {"acoustic_model", "acoustic"}, {"dictionary", "words.dict"}, {"grammar", "phrases.gram"}, {"files", files}};
  std::ofstream(root / "manifest.json") << manifest.dump(1);
}

void FakeModelHub::corrupt(const std::string& modelId, const std::string& file) {
  fs::path path = fs::path(folder_) / modelId / file;
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  // The file must be longer than 100 bytes for there to be a byte to flip.
  io.seekg(100);
  char byte = 0;
  io.read(&byte, 1);
  // Reading moved the position on by one; going back makes the write replace the same byte. A seek
  // is also needed between reading and writing on one fstream.
  io.seekp(100);
  // XOR with a non-zero value is sure to change the byte, and a second call restores it: 0x00
  // becomes 0x5a, then 0x00 again.
  byte = static_cast<char>(byte ^ 0x5a);
  io.write(&byte, 1);
}

std::string FakeModelHub::serve() {
  uint16_t port = freePort();
  server_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder_, std::to_string(port)},
      {},
      false,
      {}});
  // The child needs time to start listening; returning at once could give the caller an address
  // that refuses connections.
  if (!eventually([&] { return connectable(port); }, std::chrono::seconds(20)))
    throw std::runtime_error("the model hub did not start");
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace ombrel::testing
