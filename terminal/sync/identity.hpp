#pragma once
// The headset TLS identity: a self-signed P-256 certificate ("cert.der") and
// its PKCS#8 private key ("key.der", owner-only) in the sync state directory,
// made on first use and kept across restarts.
#include <boost/asio/ssl.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "terminal/sync/sync_error.hpp"

namespace ombrel_tmux_sync::tls {

struct Identity {
  // SHA-256 of the bytes of cert.der, 64 lower-case hex digits.
  std::string fingerprint;
  // TLS 1.2 and 1.3 server context, shared by all headset connections.
  std::shared_ptr<boost::asio::ssl::context> config;
};

// Loads the identity, or makes a new one when cert.der or key.der is missing.
// Files that exist are never replaced.
Outcome<Identity> load_or_create(const std::filesystem::path& state_dir);

// The host name the certificate names beside "pelk-bridge" (gethostname; the
// fallback when it cannot be read or is not UTF-8).
std::string certificate_host_name();

// Makes the certificate and key (DER) for the given names. Fails when a name
// that is no IP address is not ASCII.
Outcome<std::pair<std::string, std::string>> generate_certificate(const std::string& host_name);

}  // namespace ombrel_tmux_sync::tls
