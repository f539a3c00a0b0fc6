#include "terminal/sync/identity.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "common/private_file.hpp"
#include "common/tls_server.hpp"
#include "terminal/protocol/utf8.hpp"
#include "terminal/sync/state_dir.hpp"

namespace ombrel_tmux_sync::tls {

namespace fs = std::filesystem;

namespace {

std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Adds one subject alternative name: an IP address when the text is one,
// otherwise a DNS name.
bool add_name(GENERAL_NAMES* names, const std::string& text, std::string& error) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!ec) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (address.is_v4()) {
      auto bytes = address.to_v4().to_bytes();
      ASN1_OCTET_STRING_set(ip, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      auto bytes = address.to_v6().to_bytes();
      ASN1_OCTET_STRING_set(ip, bytes.data(), static_cast<int>(bytes.size()));
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    if (!is_ascii(text)) {
      GENERAL_NAME_free(name);
      error = "the name " + text + " is not ASCII";
      return false;
    }
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names, name);
  return true;
}

Outcome<std::string> read_whole(const fs::path& path, const char* what) {
  auto fail = [&] {
    return failure(SyncError::os({errno, std::generic_category()}).context(std::string("reading ") + what));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = fail();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string certificate_host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "pelk-bridge";
  std::string name(buffer);
  if (name.empty() || !pelk_bridge::valid_utf8(name)) return "pelk-bridge";
  return name;
}

Outcome<std::pair<std::string, std::string>> generate_certificate(const std::string& host_name) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return failure(SyncError(openssl_error("key generation failed")));
  X509* cert = X509_new();
  std::string error;
  auto done = [&](bool ok) {
    if (!ok && error.empty()) error = openssl_error("certificate generation failed");
    X509_free(cert);
    EVP_PKEY_free(key);
  };

  bool ok = X509_set_version(cert, 2) == 1;
  // A random positive serial number.
  unsigned char serial[16];
  if (ok) ok = RAND_bytes(serial, sizeof serial) == 1;
  if (ok) {
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  if (ok) ok = ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") == 1;
  if (ok) ok = ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") == 1;
  if (ok) {
    X509_NAME* subject = X509_get_subject_name(cert);
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Ombrel tmux sync"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, subject) == 1;
  }
  if (ok) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    ok = add_name(names, "pelk-bridge", error) && add_name(names, host_name, error);
    if (ok) ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0) == 1;
    GENERAL_NAMES_free(names);
  }
  if (ok) ok = X509_set_pubkey(cert, key) == 1;
  if (ok) ok = X509_sign(cert, key, EVP_sha256()) > 0;

  std::string cert_der, key_der;
  if (ok) {
    int n = i2d_X509(cert, nullptr);
    ok = n > 0;
    if (ok) {
      cert_der.resize(static_cast<std::size_t>(n));
      unsigned char* p = reinterpret_cast<unsigned char*>(cert_der.data());
      ok = i2d_X509(cert, &p) == n;
    }
  }
  if (ok) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    ok = p8 != nullptr;
    if (ok) {
      int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
      ok = n > 0;
      if (ok) {
        key_der.resize(static_cast<std::size_t>(n));
        unsigned char* p = reinterpret_cast<unsigned char*>(key_der.data());
        ok = i2d_PKCS8_PRIV_KEY_INFO(p8, &p) == n;
      }
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  done(ok);
  if (!ok) {
    // The key bytes may be half-written: wipe them before they go.
    OPENSSL_cleanse(key_der.data(), key_der.size());
    return failure(SyncError(error).context("generating the bridge certificate"));
  }
  return std::make_pair(std::move(cert_der), std::move(key_der));
}

Outcome<Identity> load_or_create(const fs::path& dir) {
  const fs::path cert_path = dir / "cert.der";
  const fs::path key_path = dir / "key.der";
  struct stat st{};
  if (::stat(cert_path.c_str(), &st) != 0 || ::stat(key_path.c_str(), &st) != 0) {
    auto made = generate_certificate(certificate_host_name());
    if (!made) return failure(made.error());
    auto& [cert_der, key_der] = made.value();
    if (auto ec = ombrel::writeAtomic(cert_path, cert_der, 0644)) {
      OPENSSL_cleanse(key_der.data(), key_der.size());
      return failure(SyncError::os(ec));
    }
    // The key is owner-only from its first byte: temporary file and rename.
    auto ec = ombrel::writePrivate(key_path, key_der);
    OPENSSL_cleanse(key_der.data(), key_der.size());
    if (ec) return failure(SyncError::os(ec));
  }

  auto cert = read_whole(cert_path, "cert.der");
  if (!cert) return failure(cert.error());
  auto key = read_whole(key_path, "key.der");
  if (!key) return failure(key.error());

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  ERR_clear_error();
  if (auto refused = ombrel::configureTlsServer(ctx); !refused.empty()) {
    OPENSSL_cleanse(key->data(), key->size());
    return failure(SyncError(refused));
  }

  auto refuse = [&](const char* fallback) {
    OPENSSL_cleanse(key->data(), key->size());
    return failure(SyncError(openssl_error(fallback)).context("loading the bridge certificate"));
  };
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(cert->data());
  X509* x509 = d2i_X509(nullptr, &cp, static_cast<long>(cert->size()));
  if (x509 == nullptr) return refuse("the certificate does not decode");
  int used = SSL_CTX_use_certificate(ctx, x509);
  X509_free(x509);
  if (used != 1) return refuse("the certificate was refused");

  const unsigned char* kp = reinterpret_cast<const unsigned char*>(key->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(key->size()));
  if (p8 == nullptr) return refuse("the private key is not PKCS#8");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (pkey == nullptr) return refuse("the private key is not usable");
  used = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1) return refuse("the private key was refused");
  if (SSL_CTX_check_private_key(ctx) != 1) return refuse("the private key does not match the certificate");
  OPENSSL_cleanse(key->data(), key->size());

  return Identity{state::sha256_hex(*cert), std::move(context)};
}

}  // namespace ombrel_tmux_sync::tls
