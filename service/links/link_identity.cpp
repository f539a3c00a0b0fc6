#include "service/links/link_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"

namespace ombrel::links {

namespace fs = std::filesystem;

namespace {

constexpr const char* identityFile = "link.p12";
constexpr const char* tokenFile = "link-token";
constexpr const char* passphraseFile = "link-passphrase";
constexpr const char* hostNameFile = "link-cert-host";

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates `directory` and its missing parents with permissions 0700. Folders
// that already exist keep their permissions.
void createPrivateDirectories(const fs::path& directory) {
  fs::path current;
  for (const auto& part : directory) {
    current /= part;
    if (current.empty() || current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);  // the umask may have narrowed it differently
      continue;
    }
    if (errno == EEXIST) {
      struct stat info {};
      if (::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      // A symbolic link, even a dangling one, is refused by name further on.
      if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && current == directory) continue;
      throwErrno("Could not create the link directory", current, ENOTDIR);
    }
    throwErrno("Could not create the link directory", current, errno);
  }
}

// The link folder must be ours and private: its mode is narrowed to 0700 when
// it is ours; a folder of another user or a symbolic link is refused.
void protectLinkDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat info {};
    if (::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      throw LinkFailure("The link directory " + directory.string() + " is a symbolic link; refusing to use it");
    throwErrno("Could not open the link directory", directory, error);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throwErrno("Could not open the link directory", directory, error);
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    throw LinkFailure("The link directory " + directory.string() + " belongs to another user; refusing to use it");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int error = errno;
    ::close(fd);
    throwErrno("Could not make the link directory private", directory, error);
  }
  ::close(fd);
}

// How a secret file in the link folder stands.
enum class SecretFile { missing, privateFile, exposed };

// A secret file must be a regular file of ours with mode 0600.
SecretFile secretFileState(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? SecretFile::missing : SecretFile::exposed;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) return SecretFile::exposed;
  return SecretFile::privateFile;
}

void refuseExposed(const fs::path& path) {
  if (secretFileState(path) == SecretFile::exposed)
    throw LinkFailure("The link file " + path.string() + " is not private (it must be a file of this user with mode 0600); refusing to use it");
}

bool isUUID(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// "<name>.tmp-<pid>-<n>": a private file's temporary; stale once its writer is gone.
bool staleTemporary(const std::string& name) {
  auto at = name.rfind(".tmp-");
  if (at == std::string::npos) return false;
  auto digits = name.substr(at + 5);
  auto dash = digits.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  long pid = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(digits[i])) || pid > 4194304) return false;
    pid = pid * 10 + (digits[i] - '0');
  }
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// What a crash can leave in the link folder: staging folders of a new identity
// (named by a UUID, holding at most the files made there) and temporaries of
// owner-only writes. Staging happens only under the folder's lock, which the
// caller holds, so none of it belongs to a start under way.
void removeDebris(const fs::path& directory) {
  static const std::set<std::string> stagingFiles = {"identity.p12", "key.pem", "cert.pem"};
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    std::string name = path.filename().string();
    std::error_code ignored;
    if (isUUID(name) && it->is_directory(ignored) && !it->is_symlink(ignored)) {
      bool ours = true;
      std::error_code inner;
      for (fs::directory_iterator file(path, inner), last; !inner && file != last; file.increment(inner))
        if (!stagingFiles.count(file->path().filename().string())) ours = false;
      if (ours && !inner) fs::remove_all(path, ignored);
      continue;
    }
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    bool hiddenStaging = name.size() > 38 && name[0] == '.' && isUUID(name.substr(name.size() - 36));
    if (staleTemporary(name) || hiddenStaging) fs::remove(path, ignored);
  }
}

bool randomBytes(uint8_t* out, size_t count) { return RAND_bytes(out, static_cast<int>(count)) == 1; }

// A new UUID string in the upper-case form.
std::string newUUID() {
  uint8_t b[16];
  if (!randomBytes(b, sizeof b)) throw LinkFailure("Random key generation failed");
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Moves `from` to `to` unless `to` already exists.
bool moveNoReplace(const fs::path& from, const fs::path& to, int& error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  error = errno;
  return false;
}

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::string text;
  if (auto ec = ombrel::readFile(path, text)) throw fs::filesystem_error("Could not read", path, ec);
  return {text.begin(), text.end()};
}

// Reads a one-line setting file; nullopt when it does not exist.
std::optional<std::string> readSettingFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text;
  if (auto error = ombrel::readFile(path, text)) throw fs::filesystem_error("Could not read", path, error);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// A new RSA 2048 key with a self-signed certificate for "/CN=<host name>",
// valid for 3650 days, exported as PKCS#12 under the passphrase.
std::vector<uint8_t> makeIdentity(const std::string& hostName, const std::string& passphrase) {
  const LinkFailure failure("Could not generate the relay TLS identity");
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_RSA_gen(2048));
  if (!key) throw failure;
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) throw failure;
  uint8_t serial[16];
  if (!randomBytes(serial, sizeof serial)) throw failure;
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = serialNumber && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serialNumber);
  ok = ok && X509_set_version(cert.get(), X509_VERSION_3) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 60 * 60) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
  ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) throw failure;
  PKCS12* p12 = PKCS12_create(passphrase.c_str(), nullptr, key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0);
  if (!p12) throw failure;
  int size = i2d_PKCS12(p12, nullptr);
  std::vector<uint8_t> der(size > 0 ? static_cast<size_t>(size) : 0);
  unsigned char* out = der.data();
  if (size <= 0 || i2d_PKCS12(p12, &out) != size) {
    PKCS12_free(p12);
    throw failure;
  }
  PKCS12_free(p12);
  return der;
}

void createIdentityFile(const fs::path& directory) {
  fs::path temporary = directory / newUUID();
  if (::mkdir(temporary.c_str(), 0700) != 0) throwErrno("Could not create a temporary folder", temporary, errno);
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{temporary};

  auto bytes = makeIdentity(certificateHostName(directory), identityPassphrase(directory));
  fs::path staged = temporary / "identity.p12";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("Could not write", staged, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      throwErrno("Could not write", staged, error);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throwErrno("Could not write", staged, errno);
  if (::chmod(staged.c_str(), 0600) != 0) throwErrno("Could not set permissions", staged, errno);
  int error = 0;
  if (!moveNoReplace(staged, directory / identityFile, error)) throwErrno("Could not move", directory / identityFile, error);
}

void loadIdentityFile(const fs::path& directory, LinkIdentity& identity) {
  auto bytes = readBytes(directory / identityFile);
  auto passphrase = identityPassphrase(directory);
  ERR_clear_error();
  const unsigned char* p = bytes.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  bool parsed = p12 && PKCS12_parse(p12, passphrase.c_str(), &key, &cert, &chain) == 1;
  PKCS12_free(p12);
  if (chain) sk_X509_pop_free(chain, X509_free);
  if (!parsed || !key) {
    unsigned long code = ERR_get_error();
    long status = parsed ? 0 : (code ? static_cast<long>(ERR_GET_REASON(code)) : -1);
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
    throw LinkFailure("Could not load the relay identity (" + std::to_string(status) + ")");
  }
  if (!cert) {
    EVP_PKEY_free(key);
    throw LinkFailure("Missing relay certificate");
  }
  identity.key.reset(key, PKeyFree());
  identity.certificate.reset(cert, X509Free());
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) throw LinkFailure("Missing relay certificate");
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  identity.fingerprint = sha256Hex(der);
}

bool startsWithPairingMagic(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), pairingMagic.data(), 4) == 0;
}

void loadToken(const fs::path& directory, LinkIdentity& identity) {
  fs::path path = directory / tokenFile;
  auto state = secretFileState(path);
  bool exists = state != SecretFile::missing;
  bool keep = false;
  bool unreadable = false;
  if (state == SecretFile::exposed) {
    // Others may know a token that is not private: it is replaced.
    ombrel::log("the link token file was not private; replacing it with a new token");
  } else if (exists) {
    std::string text;
    if (ombrel::readFile(path, text)) {
      unreadable = true;
    } else {
      keep = !startsWithPairingMagic({text.begin(), text.end()});
    }
  }
  if (!keep && !unreadable) {
    std::vector<uint8_t> token(32);
    do {
      if (!randomBytes(token.data(), token.size())) throw LinkFailure("Random key generation failed");
    } while (startsWithPairingMagic(token));
    writePrivate(token, path);
  }
  auto bytes = readBytes(path);
  if (bytes.size() != 32) throw LinkFailure("Invalid relay token file");
  identity.token = std::move(bytes);
}

std::string randomWord(size_t length) {
  std::string word;
  while (word.size() < length) {
    uint8_t b;
    if (!randomBytes(&b, 1)) throw LinkFailure("Random key generation failed");
    if (b >= 234) continue;  // 234 = 9 * 26: keeps the letters uniform
    word += static_cast<char>('a' + b % 26);
  }
  return word;
}

}  // namespace

std::string sha256Hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string identityPassphrase(const fs::path& directory) {
  if (auto value = ombrel::environment("OMBREL_LINK_PASSPHRASE"); value && !value->empty()) return *value;
  fs::path path = directory / passphraseFile;
  refuseExposed(path);
  if (auto stored = readSettingFile(path)) return *stored;
  // Three lower-case words joined by hyphens, 21 characters, made once.
  std::string passphrase = randomWord(7) + "-" + randomWord(6) + "-" + randomWord(6);
  fs::path staged = directory / ("." + std::string(passphraseFile) + "." + newUUID());
  writePrivate(passphrase, staged);
  int error = 0;
  if (!moveNoReplace(staged, path, error)) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    if (error != EEXIST) throwErrno("Could not write", path, error);
    // Another process made it first: use theirs.
    if (auto stored = readSettingFile(path)) return *stored;
    throwErrno("Could not read", path, ENOENT);
  }
  return passphrase;
}

std::string certificateHostName(const fs::path& directory) {
  if (auto value = ombrel::environment("OMBREL_LINK_CERT_HOST"); value && !value->empty()) return *value;
  if (auto stored = readSettingFile(directory / hostNameFile); stored && !stored->empty()) return *stored;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "ombrel.local";
  std::string host(name);
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  return host + ".local";
}

LinkIdentity LinkIdentity::load(const fs::path& directory) {
  createPrivateDirectories(directory);
  protectLinkDirectory(directory);
  // One start at a time stages and cleans up in the folder (the lock goes
  // with the descriptor, also when a start is killed).
  struct FolderLock {
    int fd;
    ~FolderLock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.fd < 0) throwErrno("Could not open", directory, errno);
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throwErrno("Could not lock", directory, errno);
  removeDebris(directory);
  if (secretFileState(directory / identityFile) == SecretFile::missing) createIdentityFile(directory);
  // A wrongly protected identity is never made anew: it is refused.
  refuseExposed(directory / identityFile);
  LinkIdentity identity;
  loadIdentityFile(directory, identity);
  loadToken(directory, identity);
  return identity;
}

std::string LinkIdentity::configuration(const std::string& host, uint16_t port) const {
  std::vector<std::string> hosts{host};
  for (auto& address : localIPv4Addresses())
    if (std::find(hosts.begin(), hosts.end(), address) == hosts.end()) hosts.push_back(address);
  std::string name = localizedHostName();
  if (name.empty()) name = "Computer";
  nlohmann::json object = {
      {"fingerprint", fingerprint}, {"host", host},    {"hosts", hosts},
      {"name", name},               {"port", port},    {"token", base64(token)},
  };
  std::string json;
  try {
    json = object.dump();
  } catch (const nlohmann::json::exception&) {
    json = "{}";
  }
  return "ombrel:" + base64({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

void LinkIdentity::useIn(SSL_CTX* context) const {
  if (SSL_CTX_use_certificate(context, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(context, key.get()) != 1)
    throw LinkFailure("Missing relay certificate");
}

void writePrivate(std::span<const uint8_t> data, const fs::path& target) {
  const LinkFailure failure("Could not write " + target.filename().string());
  std::error_code ec;
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(folder, ec)) throw failure;
  if (ombrel::writePrivate(target, data)) throw failure;
}

void writePrivate(std::string_view data, const fs::path& target) {
  writePrivate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), target);
}

std::vector<std::string> orderIPv4Addresses(const std::vector<InterfaceAddress>& entries) {
  // Physical network interfaces first: "en…" (predictable names of wired and
  // wireless adapters), "eth…" and "wl…".
  auto physical = [](const std::string& name) {
    return name.rfind("en", 0) == 0 || name.rfind("eth", 0) == 0 || name.rfind("wl", 0) == 0;
  };
  std::vector<std::string> first, rest;
  for (const auto& entry : entries) {
    if (!entry.upAndRunning || entry.loopback || !entry.ipv4) continue;
    if (entry.address.empty() || entry.address.rfind("169.254.", 0) == 0) continue;
    (physical(entry.interface) ? first : rest).push_back(entry.address);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  std::vector<std::string> unique;
  for (auto& address : first)
    if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(address);
  return unique;
}

std::vector<std::string> localIPv4Addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0 || !list) return {};
  std::vector<InterfaceAddress> entries;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    InterfaceAddress item;
    item.interface = entry->ifa_name ? entry->ifa_name : "";
    item.upAndRunning = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    item.loopback = entry->ifa_flags & IFF_LOOPBACK;
    item.ipv4 = entry->ifa_addr->sa_family == AF_INET;
    if (!item.ipv4) continue;
    char host[1025];
    if (::getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
      item.address = host;
    entries.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return orderIPv4Addresses(entries);
}

std::string localizedHostName() {
  // The pretty host name of systemd's machine-info, when one is set.
  std::string text;
  if (!ombrel::readFile("/etc/machine-info", text)) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
      std::string value = line.substr(16);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace ombrel::links
