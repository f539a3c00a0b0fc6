// The sync state directory (location, owner-only folder, socket names) and
// the headset TLS identity made and kept in it.
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/private_file.hpp"
#include "terminal/sync/identity.hpp"
#include "terminal/sync/state_dir.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
using ombrel_tmux_sync::state::StateDir;
using ombrel_tmux_sync::state::sha256_hex;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(StateDirTest, EnvironmentChoosesTheFolderBeforeAnyDefault) {
  TempDir tmp;
  ::setenv("OMBREL_TMUX_STATE", (tmp / "not-yet").c_str(), 1);
  ::setenv("PELK_BRIDGE_STATE", (tmp / "other").c_str(), 1);
  EXPECT_EQ(StateDir::macos_tmux_path(), tmp / "not-yet");
  ::unsetenv("OMBREL_TMUX_STATE");
  EXPECT_EQ(StateDir::macos_tmux_path(), tmp / "other");
  ::setenv("OMBREL_TMUX_STATE", "relative/state", 1);
  EXPECT_EQ(StateDir::macos_tmux_path(), fs::path("relative/state"));
  ::unsetenv("OMBREL_TMUX_STATE");
  ::unsetenv("PELK_BRIDGE_STATE");

  StateDir dir;
  ASSERT_FALSE(StateDir::create(tmp / "not-yet" / "deeper", dir));
  EXPECT_EQ(mode_of(tmp / "not-yet" / "deeper"), 0700u);
  ::chmod((tmp / "not-yet" / "deeper").c_str(), 0755);
  ASSERT_FALSE(StateDir::create(tmp / "not-yet" / "deeper", dir));
  EXPECT_EQ(mode_of(tmp / "not-yet" / "deeper"), 0700u) << "an existing folder is made owner-only again";

  // A file in the way is the operating system's error.
  ombrel::writeAtomic(tmp / "file", "x");
  EXPECT_TRUE(StateDir::create(tmp / "file" / "state", dir));
}

TEST(StateDirTest, LegacyFolderOnlyWhenTheCurrentOneIsMissing) {
  TempDir tmp;
  ::unsetenv("OMBREL_TMUX_STATE");
  ::unsetenv("PELK_BRIDGE_STATE");
  ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  const fs::path current = tmp / "dev.brevant.ombrel" / "tmux-state";
  const fs::path legacy = tmp / "dev.brevant.pelk.bridge";
  EXPECT_EQ(StateDir::macos_tmux_path(), current) << "neither exists";
  fs::create_directories(legacy);
  EXPECT_EQ(StateDir::macos_tmux_path(), legacy);
  fs::create_directories(current);
  EXPECT_EQ(StateDir::macos_tmux_path(), current) << "both exist";
}

TEST(StateDirTest, LongSocketPathsMoveToThePerUserTemporaryFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "run");
  ::chmod((tmp / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);

  // "<dir>/t.sock": pad the folder so the whole path is 99, then 100 bytes.
  auto dir_for = [&](std::size_t total) {
    std::string base = tmp.path() + "/";
    std::size_t pad = total - base.size() - std::string("/t.sock").size();
    return fs::path(base + std::string(pad, 'd'));
  };
  const fs::path d99 = dir_for(99), d100 = dir_for(100);
  EXPECT_EQ(StateDir::socket_path(d99, "t"), d99 / "t.sock");
  const fs::path moved = StateDir::socket_path(d100, "t");
  EXPECT_EQ(moved, tmp / "run" / ("ombrel-" + sha256_hex((d100 / "t.sock").string()).substr(0, 12) + ".sock"));
  const fs::path d101 = dir_for(101);
  EXPECT_NE(StateDir::socket_path(d101, "t"), moved) << "two long folders give two names";

  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(StateDir::tmux_control_socket_in("/s", ""), fs::path("/s/tmux-sync.sock"));
  EXPECT_EQ(StateDir::tmux_control_socket_in("/s", "abc"), fs::path("/s/tmux-sync-ba7816bf8f01.sock"));
  EXPECT_EQ(StateDir::tmux_control_socket_in("/s", "abc"), StateDir::tmux_control_socket_in("/s", "abc"));
}

namespace {

std::vector<std::string> alt_names(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::vector<std::string> out;
  if (!cert) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out.push_back("dns:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    if (n->type == GEN_IPADD) out.push_back("ip:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)));
  }
  GENERAL_NAMES_free(names);
  // Validity and key type.
  int days = 0, secs = 0;
  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(start, "19750101000000Z");
  if (ASN1_TIME_compare(X509_get0_notBefore(cert), start) == 0) out.push_back("from-1975");
  ASN1_TIME_set_string_X509(start, "40960101000000Z");
  if (ASN1_TIME_compare(X509_get0_notAfter(cert), start) == 0) out.push_back("to-4096");
  (void)days;
  (void)secs;
  ASN1_TIME_free(start);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key && EVP_PKEY_is_a(key, "EC")) out.push_back("ec");
  if (X509_get_signature_nid(cert) == NID_ecdsa_with_SHA256) out.push_back("ecdsa-sha256");
  X509_free(cert);
  return out;
}

}  // namespace

TEST(IdentityTest, MadeOnceOwnerOnlyAndKeptAcrossStarts) {
  TempDir tmp;
  auto first = ombrel_tmux_sync::tls::load_or_create(tmp.path());
  ASSERT_TRUE(first) << first.error().text();
  std::string cert, key;
  ASSERT_FALSE(ombrel::readFile(tmp / "cert.der", cert));
  ASSERT_FALSE(ombrel::readFile(tmp / "key.der", key));
  EXPECT_EQ(first->fingerprint, sha256_hex(cert));
  EXPECT_EQ(mode_of(tmp / "key.der"), 0600u);
  const auto host = ombrel_tmux_sync::tls::certificate_host_name();
  auto names = alt_names(cert);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "dns:pelk-bridge");
  EXPECT_EQ(names[1], "dns:" + host);
  for (const char* fact : {"from-1975", "to-4096", "ec", "ecdsa-sha256"})
    EXPECT_NE(std::find(names.begin(), names.end(), fact), names.end()) << fact;

  struct stat before{};
  ::stat((tmp / "key.der").c_str(), &before);
  auto again = ombrel_tmux_sync::tls::load_or_create(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  struct stat after{};
  ::stat((tmp / "key.der").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing is rewritten";

  // Only cert.der left: a new identity replaces both.
  fs::remove(tmp / "key.der");
  auto fresh = ombrel_tmux_sync::tls::load_or_create(tmp.path());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, first->fingerprint);
  EXPECT_EQ(mode_of(tmp / "key.der"), 0600u);
}

TEST(IdentityTest, BadKeyFailsTheStartAndStays) {
  TempDir tmp;
  ASSERT_TRUE(ombrel_tmux_sync::tls::load_or_create(tmp.path()));
  ombrel::writePrivate(tmp / "key.der", std::string_view("garbage"));
  auto failed = ombrel_tmux_sync::tls::load_or_create(tmp.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "loading the bridge certificate");
  std::string key;
  ombrel::readFile(tmp / "key.der", key);
  EXPECT_EQ(key, "garbage");

  fs::remove(tmp / "key.der");
  fs::create_directory(tmp / "key.der");  // exists, cannot be read
  auto unreadable = ombrel_tmux_sync::tls::load_or_create(tmp.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain().front(), "reading key.der");
}

TEST(IdentityTest, CertificateNames) {
  auto ip = ombrel_tmux_sync::tls::generate_certificate("192.168.1.7");
  ASSERT_TRUE(ip);
  EXPECT_EQ(alt_names(ip->first)[1], "ip:4");
  auto v6 = ombrel_tmux_sync::tls::generate_certificate("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(alt_names(v6->first)[1], "ip:16");
  auto fallback = ombrel_tmux_sync::tls::generate_certificate("pelk-bridge");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(alt_names(fallback->first)[1], "dns:pelk-bridge");
  auto refused = ombrel_tmux_sync::tls::generate_certificate("h\xC3\xB6st");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().front(), "generating the bridge certificate");
}
