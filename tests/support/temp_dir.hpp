#pragma once
// A fresh private folder under /tmp for a test, removed with all it holds by
// the destructor, also when the test took the folder's own permissions away.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrel::testing {

class TempDir {
 public:
  TempDir() {
    // Short, so that sockets inside stay within the limit of a socket path.
    char pattern[] = "/tmp/ombrel-test-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path_) / name; }

 private:
  std::string path_;
};

}  // namespace ombrel::testing
