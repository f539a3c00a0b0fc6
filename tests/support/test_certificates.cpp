#include "tests/support/test_certificates.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace ombrel::testing {

namespace {
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

TestCertificates makeTestCertificates(const std::filesystem::path& directory, const std::string& caName) {
  std::filesystem::create_directories(directory);
  std::string d = directory.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d + "/ca.key' -out '" +
      d + "/ca.pem' -days 2 -subj '/CN=" + caName + "'");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + d + "/server.key' -out '" + d +
      "/server.csr' -subj '/CN=127.0.0.1'");
  {
    std::FILE* ext = std::fopen((d + "/ext.cnf").c_str(), "w");
    if (!ext) throw std::runtime_error("cannot write " + d + "/ext.cnf");
    std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", ext);
    std::fclose(ext);
  }
  run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
      "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d + "/ext.cnf'");
  return {directory / "ca.pem", directory / "server.pem", directory / "server.key"};
}

}  // namespace ombrel::testing
