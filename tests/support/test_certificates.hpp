#pragma once
// A certificate authority made for one test run and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder
// (with the openssl program), for loopback TLS servers that clients check.
#include <filesystem>
#include <string>

namespace ombrel::testing {

struct TestCertificates {
  std::filesystem::path ca;           // the CA certificate, for clients to trust
  std::filesystem::path certificate;  // the server's certificate
  std::filesystem::path key;          // the server's private key
};

// Throws std::runtime_error when openssl fails.
TestCertificates makeTestCertificates(const std::filesystem::path& directory, const std::string& caName);

}  // namespace ombrel::testing
