#pragma once
// A model hub for tests. Each published model is Debian's US-English acoustic
// model with a dictionary and grammar of the given phrases, and a manifest
// with every file's size and SHA-256. `serve` starts an HTTP server on
// 127.0.0.1 (python3's http.server) over the folder.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ombrel::testing {

class FakeModelHub {
 public:
  explicit FakeModelHub(std::string folder) : folder_(std::move(folder)) {}
  ~FakeModelHub();

  // Publishes a model set under <folder>/<modelId>.
  void publish(const std::string& modelId, const std::vector<std::string>& phrases);
  // Flips one byte of a published file (its size stays), so its checksum fails.
  void corrupt(const std::string& modelId, const std::string& file = "acoustic/means");
  // Starts serving over HTTP; the hub's base address.
  std::string serve();
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace ombrel::testing
