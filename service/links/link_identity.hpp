#pragma once
// The service's long-lived credential for headset links, kept in the link
// directory: a self-signed RSA certificate with its key in "link.p12"
// (PKCS#12, protected by the identity passphrase), the certificate's SHA-256
// fingerprint, and the 32-byte link token in "link-token".
#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/links/link_failure.hpp"

namespace ombrel::links {

// The first four bytes of a pairing request. A link token never begins with them.
inline constexpr std::string_view pairingMagic = "OMP1";

// A value type; copies share the key and certificate.
struct LinkIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
  // SHA-256 of the certificate's DER bytes, 64 lowercase hex digits.
  std::string fingerprint;
  // Exactly 32 bytes, never beginning with "OMP1".
  std::vector<uint8_t> token;

  // Creates whatever is missing in `directory` (folder 0700, link.p12 0600,
  // link-token 0600), then loads. Throws LinkFailure or std::filesystem_error.
  static LinkIdentity load(const std::filesystem::path& directory);

  // "ombrel:" + Base64 of the sorted compact JSON {fingerprint, host, hosts,
  // name, port, token} for the preferred host and port.
  std::string configuration(const std::string& host, uint16_t port) const;

  // Presents this identity as the TLS server identity of `context`.
  void useIn(SSL_CTX* context) const;
};

// Writes bytes to a file readable and writable by its owner only, replacing an
// existing file atomically. Throws LinkFailure "Could not write <file name>".
void writePrivate(std::span<const uint8_t> data, const std::filesystem::path& target);
void writePrivate(std::string_view data, const std::filesystem::path& target);

// The machine's usable IPv4 addresses in dotted decimal: up and running, not
// loopback, not link-local; addresses of physical network interfaces first.
std::vector<std::string> localIPv4Addresses();

// One interface address as the system lists it; input of `orderIPv4Addresses`.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted decimal; empty when it could not be formatted
  bool upAndRunning = true;
  bool loopback = false;
  bool ipv4 = true;
};
// The selection and order of `localIPv4Addresses`, on a given interface list.
std::vector<std::string> orderIPv4Addresses(const std::vector<InterfaceAddress>& entries);

// The name of this machine as people see it (pretty host name, else the host
// name); empty when the system gives none.
std::string localizedHostName();

// Settings of the identity. Each is read from its environment variable, else
// from its file beside the identity in the link directory.
//  - passphrase: OMBREL_LINK_PASSPHRASE, else "link-passphrase" (0600); when
//    neither exists one is generated once and kept owner-only in that file.
//  - certificate host name: OMBREL_LINK_CERT_HOST, else "link-cert-host",
//    else the short host name + ".local".
std::string identityPassphrase(const std::filesystem::path& directory);
std::string certificateHostName(const std::filesystem::path& directory);

// Lowercase hex SHA-256 of bytes.
std::string sha256Hex(std::span<const uint8_t> bytes);
// Standard Base64 with padding, no line breaks.
std::string base64(std::span<const uint8_t> bytes);

}  // namespace ombrel::links
