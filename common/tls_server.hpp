#pragma once
// The settings every TLS listener of the service uses: TLS 1.3, and on TLS 1.2
// only ephemeral elliptic-curve key exchange with AEAD ciphers (no static RSA
// key exchange, no CBC), no compression and no renegotiation.
#include <openssl/ssl.h>

#include <string>

namespace ombrel {

// Applies the settings to a server context. Returns an empty text, or what
// the TLS library refused.
std::string configureTlsServer(SSL_CTX* context);

}  // namespace ombrel
