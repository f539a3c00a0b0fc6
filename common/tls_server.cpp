#include "common/tls_server.hpp"

#include <openssl/err.h>

namespace ombrel {

namespace {

// Forward-secret AEAD suites of TLS 1.2, strongest first.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::string refused(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace

std::string configureTlsServer(SSL_CTX* context) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1)
    return refused("the TLS versions were refused");
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) return refused("the TLS 1.2 ciphers were refused");
  if (SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1) return refused("the TLS 1.3 cipher suites were refused");
  if (SSL_CTX_set1_groups_list(context, kGroups) != 1) return refused("the key exchange groups were refused");
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

}  // namespace ombrel
